// The SHA-256 of a file while it is written, for a writer that goes back to
// rewrite a region it wrote before (libzip rewrites each entry's local
// header once the entry's data is out). Bytes are hashed once the writer
// says they are final; a write below what was hashed (which libzip does not
// do) starts the digest over, so the digest is always the file's.
#ifndef VELD_ZIP_SETTLED_DIGEST_H_
#define VELD_ZIP_SETTLED_DIGEST_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace veldzip {

class SettledDigest {
 public:
  // Copies `length` bytes of the file from `offset` into `out` as they are
  // now; 0, or -1 with errno set.
  using ReadBack = std::function<int(uint64_t offset, uint8_t* out, size_t length)>;

  explicit SettledDigest(ReadBack readBack);
  ~SettledDigest();
  SettledDigest(const SettledDigest&) = delete;
  SettledDigest& operator=(const SettledDigest&) = delete;

  // The bytes before `offset` will not change again: hashes those not
  // hashed yet. 0, or -1 with errno set.
  int SettleUpTo(uint64_t offset);
  // The writer is about to write at `offset`.
  void Writing(uint64_t offset);
  // Lowercase hex of the bytes settled so far ("" when the digest fails).
  std::string Hex();
  // How many times a rewrite made the digest start over.
  int restarts() const { return restarts_; }

 private:
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* ctx) const;
  };

  bool Start();

  const ReadBack readBack_;
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx_;
  std::unique_ptr<uint8_t[]> scratch_;
  uint64_t hashed_ = 0;
  bool failed_ = false;
  int restarts_ = 0;
};

}  // namespace veldzip

#endif  // VELD_ZIP_SETTLED_DIGEST_H_
