// The host's upload area: every request that carries files gets a fresh
// directory (mode 0700) under <state>/uploads/, so two requests never share
// one. After the request the host removes each file it stored there and the
// directory when that leaves it empty, unless a task the handler started
// took the directory over (the upload's send): then the directory and what
// the handler used or placed in it are the task's, whatever the files are
// called, and later the framework's expiry's; only stored files the handler
// never asked for are removed.
//
// A request holds a lock on its directory (flock on an open descriptor of
// it) while it lasts. The sweep leaves locked directories alone, and those
// a task took over. In any other one nobody is storing any more: what the
// host stored there is removed, and the directory when that leaves it
// empty; such a directory older than an hour is removed with all it holds.
#ifndef VELD_HOST_UPLOADS_H_
#define VELD_HOST_UPLOADS_H_

#include <string>
#include <vector>

#include "internal.h"

namespace veldhost {

constexpr int kStaleUploadSeconds = 3600;

class RequestUploads {
 public:
  explicit RequestUploads(const std::string& uploadsRoot) : root_(uploadsRoot) {}
  ~RequestUploads() { Cleanup(); }
  RequestUploads(const RequestUploads&) = delete;
  RequestUploads& operator=(const RequestUploads&) = delete;

  // Creates the next stored file (the request's directory on first use);
  // returns its descriptor and path, or -1.
  int CreateFile(std::string* path);
  const std::vector<std::string>& Paths() const { return paths_; }
  const std::string& Root() const { return root_; }
  // The descriptor holding the directory's lock; -1 before the first file.
  int LockFd() const { return dirLock_.Get(); }
  // Removes what is still at its place and releases the lock; idempotent.
  void Cleanup();
  // A task took the directory over with the stored files in `used` (the
  // handler's, whatever it renamed them to): removes only the other stored
  // files, releases the lock and forgets the directory.
  void HandOver(const std::vector<std::string>& used);

 private:
  bool MakeLockedDir();

  std::string root_;
  std::string dir_;
  veldwebapi::UniqueFd dirLock_;
  std::vector<std::string> paths_;
};

// The sweep described above; maxAgeSeconds is the hour.
void SweepStaleUploads(const std::string& uploadsRoot, int maxAgeSeconds);

}  // namespace veldhost

#endif  // VELD_HOST_UPLOADS_H_
