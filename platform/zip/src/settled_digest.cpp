/*
 * Hashes a file front to back through a read-back callback, only as far as the writer declares it
 * final. SettleUpTo moves hashed_ forward, Writing sets it back to zero when a write lands below
 * it, and Hex closes the digest. Once failed_ is set, it stays set and no more bytes go in.
 */
#include "settled_digest.h"

#include <errno.h>
#include <openssl/evp.h>

#include <algorithm>

namespace veldzip {
namespace {

const size_t kScratchBytes = 256 * 1024;

}  // namespace

void SettledDigest::ContextDeleter::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

SettledDigest::SettledDigest(ReadBack readBack)
    : readBack_(std::move(readBack)), scratch_(new uint8_t[kScratchBytes]) {
  failed_ = !Start();
}

SettledDigest::~SettledDigest() = default;

bool SettledDigest::Start() {
  hashed_ = 0;
  if (!ctx_) ctx_.reset(EVP_MD_CTX_new());
  return ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

void SettledDigest::Writing(uint64_t offset) {
  // With hashed_ at 100, a write at 100 changes nothing, while one at 99 starts over.
  if (failed_ || offset >= hashed_) return;
  ++restarts_;
  failed_ = !Start();
}

int SettledDigest::SettleUpTo(uint64_t offset) {
  if (failed_) {
    errno = ENOMEM;
    return -1;
  }
  while (hashed_ < offset) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(offset - hashed_, kScratchBytes));
    // A failed read leaves hashed_ and the context in step, so a later call can resume at the same
    // offset.
    if (readBack_(hashed_, scratch_.get(), n) < 0) return -1;
    if (EVP_DigestUpdate(ctx_.get(), scratch_.get(), n) != 1) {
      failed_ = true;
      errno = ENOMEM;
      return -1;
    }
    hashed_ += n;
  }
  return 0;
}

std::string SettledDigest::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return "";
  failed_ = true;  // finished: nothing more goes in
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace veldzip
