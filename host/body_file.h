// A request body the front (nginx) read whole into a file of its own and
// names in a header instead of passing the bytes: the host reads the body
// from that file, and copies a file part's bytes from it in the kernel.
//
// The header is taken only from the front's Unix socket, and only for a
// file that lies inside the front's body folder (no link on the way, no
// ".."), is a regular file with one link owned by the folder's owner (the
// front's workers' user), and holds exactly the announced Content-Length.
// Anything else is refused: a client must never make the host read another
// file as its upload. The front removes the file when the request ends, so
// the host holds its own descriptor while it reads.
#ifndef VELD_HOST_BODY_FILE_H_
#define VELD_HOST_BODY_FILE_H_

#include <httplib.h>
#include <sys/types.h>
#include <veld/os/fd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace veldhost {

// The header nginx sets (proxy_set_header ... $request_body_file).
constexpr char kBodyFileHeader[] = "X-Veld-Body-File";

class FrontBodyFile {
 public:
  FrontBodyFile() = default;
  ~FrontBodyFile();
  FrontBodyFile(const FrontBodyFile&) = delete;
  FrontBodyFile& operator=(const FrontBodyFile&) = delete;

  // Opens and maps the file `req` names, checked as above against the
  // front's body folder `folder` ("" when the host takes no such files);
  // false, with the cause logged, when it is refused.
  bool Open(const std::string& folder, const httplib::Request& req);

  // A reader over the file, as the HTTP library gives one over the socket.
  httplib::ContentReader Reader() const;
  // Where `data` lies in the file when it points into the mapping, else -1.
  off_t OffsetOf(const char* data) const;
  int Fd() const { return fd_.Get(); }

 private:
  veldos::UniqueFd fd_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  std::string contentType_;
};

// Copies `length` bytes at `offset` of `from` to the end of `to`, in the
// kernel where it can (one file system) and through a buffer where not.
bool CopyRange(int from, off_t offset, int to, size_t length);

// Copies stretches of the body file to the end of one stored upload on a
// thread of its own, in the order given, while the rest of the body is
// still searched for the part's end: the copy and the search then run side
// by side. Finish (or the end of the copier) waits for the thread, so none
// is left when a handler runs (handlers fork).
class RangeCopier {
 public:
  RangeCopier(int from, int to);
  ~RangeCopier() { Finish(); }
  RangeCopier(const RangeCopier&) = delete;
  RangeCopier& operator=(const RangeCopier&) = delete;

  // The next stretch; one that does not follow the last waits for it.
  void Add(off_t offset, size_t length);
  // Waits until everything given is copied; false, errno set, when a copy
  // failed.
  bool Finish();

 private:
  void Run();

  const int from_;
  const int to_;
  std::mutex mutex_;
  std::condition_variable changed_;
  off_t next_ = 0;  // the first byte not yet copied
  off_t end_ = 0;   // the end of what was given
  bool finishing_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace veldhost

#endif  // VELD_HOST_BODY_FILE_H_
