/*
 * Takes a request body from a file on disk: it checks and maps the file, feeds it to the HTTP
 * library's reader interface, and copies stretches of it to another descriptor.
 * FrontBodyFile::Open comes first; Reader then walks the mapping, and OffsetOf turns a pointer
 * handed to a receiver back into a file position that can be given to CopyRange or RangeCopier.
 * RangeCopier runs CopyRange on its own thread, with one mutex and one condition variable guarding
 * the stretch still to be copied.
 */
#include "body_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/os/file_io.h>

#include <vector>

#include "multipart_scan.h"

namespace veldhost {
namespace {

const size_t kFormPieceBytes = 64 * 1024;
const size_t kCopyBufferBytes = 1 << 20;

// Returns false in every case, so Open can log and leave in one statement.
bool Refuse(const char* why, const std::string& path) {
  syslog(LOG_WARNING, "veld-webapid: refused the front's body file %s: %s", path.c_str(), why);
  return false;
}

// Opens `path` below the open folder `folder` one name at a time, never
// following a link and never leaving the folder; a FIFO or device is
// opened without waiting for a writer (and refused by the caller).
int OpenBelow(int folder, const std::string& relative) {
  // A duplicate, because dir closes each folder as it moves down and the caller's descriptor must
  // stay open.
  veldos::UniqueFd dir(dup(folder));
  size_t at = 0;
  for (;;) {
    size_t slash = relative.find('/', at);
    std::string name = relative.substr(at, slash == std::string::npos ? slash : slash - at);
    // For "a/b" the first round opens folder "a" and the second opens file "b". "a//b" and "a/"
    // yield an empty name and fail here, as does a folder that could not be opened in the round
    // before.
    if (name.empty() || name == "." || name == ".." || !dir.Valid()) return -1;
    if (slash == std::string::npos) {
      // O_NOFOLLOW covers just the last name of a path, which is why each name is opened
      // separately.
      return openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    dir.Reset(openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    at = slash + 1;
  }
}

bool AnnouncedLength(const httplib::Request& req, off_t* length) {
  std::string text = req.get_header_value("Content-Length");
  // Digits only, so no sign or space gets through, and at most 18 of them, which always fits in 64
  // bits: stoll below cannot throw.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *length = static_cast<off_t>(std::stoll(text));
  return true;
}

// Maps [from, from + length) of the mapping at `base` in one go (page by
// page it costs three times the search) and lets go of the pages before
// it, whose bytes are copied from the file, not from memory: the worker
// holds a window of the body, never all of it.
void MapAhead(const char* base, const char* from, size_t length) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start. With 4096-byte pages, from = base + 5000 and length =
  // 3000, start is base + 4096, 3904 bytes are populated and the first 4096 are dropped.
  uintptr_t start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
  uintptr_t first = reinterpret_cast<uintptr_t>(base);
  // The result is ignored because this is only a speed-up: a page not loaded here is read in when
  // it is touched, as is one dropped below.
  madvise(reinterpret_cast<void*>(start), reinterpret_cast<uintptr_t>(from) + length - start,
          MADV_POPULATE_READ);
  if (start > first) madvise(const_cast<char*>(base), start - first, MADV_DONTNEED);
}

}  // namespace

FrontBodyFile::~FrontBodyFile() {
  if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
}

bool FrontBodyFile::Open(const std::string& folder, const httplib::Request& req) {
  const std::string path = req.get_header_value(kBodyFileHeader);
  if (folder.empty()) return Refuse("this host takes no body files (--front-body-dir)", path);
  // The slash is part of the comparison, so folder "/body" does not accept "/body2/x".
  if (req.get_header_value_count(kBodyFileHeader) != 1 ||
      path.compare(0, folder.size() + 1, folder + "/") != 0) {
    return Refuse("not in the front's body folder", path);
  }
  veldos::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat dirStat, st;
  if (!dir.Valid() || fstat(dir.Get(), &dirStat) != 0) {
    return Refuse("the front's body folder cannot be opened", path);
  }
  fd_.Reset(OpenBelow(dir.Get(), path.substr(folder.size() + 1)));
  off_t announced = 0;
  // From here on the checks use the open descriptor, not the path, so they hold for the very file
  // that gets mapped even if the name changes meanwhile.
  if (!fd_.Valid() || fstat(fd_.Get(), &st) != 0) return Refuse("no such file (or a link)", path);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Refuse("not a plain file", path);
  if (st.st_uid != dirStat.st_uid) return Refuse("not the front's own file", path);
  if (!AnnouncedLength(req, &announced) || st.st_size != announced) {
    return Refuse("not of the announced length", path);
  }
  size_ = static_cast<size_t>(st.st_size);
  contentType_ = req.get_header_value("Content-Type");
  // mmap refuses a length of zero, so an empty body succeeds with data_ left null.
  if (size_ == 0) return true;
  void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.Get(), 0);
  if (mapped == MAP_FAILED) {
    syslog(LOG_ERR, "veld-webapid: cannot map the front's body file %s: %m", path.c_str());
    size_ = 0;
    return false;
  }
  data_ = static_cast<const char*>(mapped);
  return true;
}

// The lambdas hold the raw pointer into the mapping, so the reader must not outlive this object,
// whose destructor unmaps it.
httplib::ContentReader FrontBodyFile::Reader() const {
  const char* data = data_ != nullptr ? data_ : "";
  size_t size = size_;
  std::string contentType = contentType_;
  return httplib::ContentReader(
      [data, size](httplib::ContentReceiver receive) {
        // A body of 150000 bytes arrives as 65536, 65536 and 18928. A receiver that returns false
        // stops the reading.
        for (size_t at = 0; at < size; at += kFormPieceBytes) {
          if (!receive(data + at, std::min(kFormPieceBytes, size - at))) return false;
        }
        return true;
      },
      [data, size, contentType](httplib::MultipartContentHeader onPart,
                                httplib::ContentReceiver onContent) {
        std::string boundary;
        return MultipartBoundary(contentType, &boundary) &&
               ScanMultipart(
                   data, size, boundary, onPart, onContent,
                   [data](const char* from, size_t length) { MapAhead(data, from, length); });
      });
}

off_t FrontBodyFile::OffsetOf(const char* data) const {
  if (data_ == nullptr || data < data_ || data >= data_ + size_) return -1;
  return static_cast<off_t>(data - data_);
}

bool CopyRange(int from, off_t offset, int to, size_t length) {
  while (length > 0) {
    // Advances offset by what was copied, so the loop below carries on exactly where this one
    // stopped.
    ssize_t n = copy_file_range(from, &offset, to, nullptr, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length -= static_cast<size_t>(n);
  }
  std::vector<char> buffer(length > 0 ? std::min(length, kCopyBufferBytes) : 0);
  while (length > 0) {  // another file system, or none that copies in the kernel
    ssize_t n = pread(from, buffer.data(), std::min(length, buffer.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before length bytes were copied, which counts as failure.
    if (n <= 0) return false;
    if (!veldos::WriteAll(to, buffer.data(), static_cast<size_t>(n)).Ok()) return false;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The thread starts in this initializer and uses the other members at once, so thread_ must stay
// the last one declared.
RangeCopier::RangeCopier(int from, int to) : from_(from), to_(to), thread_([this] { Run(); }) {}

void RangeCopier::Add(off_t offset, size_t length) {
  std::unique_lock<std::mutex> lock(mutex_);
  // One range, next_ to end_, is all that is kept. After Add(100, 50), Add(150, 30) just moves
  // end_ to 180, while Add(300, 10) waits until everything up to 180 is copied. An error ends the
  // wait too, since the thread may have stopped.
  changed_.wait(lock, [&] { return offset == end_ || next_ == end_ || error_ != 0; });
  if (next_ == end_) next_ = end_ = offset;
  end_ += static_cast<off_t>(length);
  changed_.notify_all();
}

bool RangeCopier::Finish() {
  {
    // The lock is released before the join, because Run needs it to finish what is left.
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  // A second call, such as the destructor's after an explicit Finish, finds nothing to join.
  if (thread_.joinable()) thread_.join();
  // errno belongs to each thread, so the copier's error has to be set again for the caller.
  if (error_ != 0) errno = error_;
  return error_ == 0;
}

void RangeCopier::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return next_ < end_ || finishing_; });
    if (next_ == end_ || error_ != 0) return;  // finishing, with nothing left
    off_t from = next_;
    size_t length = static_cast<size_t>(end_ - next_);
    // Copying without the lock lets Add extend end_ meanwhile; the next round picks up the added
    // bytes.
    lock.unlock();
    bool copied = CopyRange(from_, from, to_, length);
    int error = errno;
    lock.lock();
    // EIO stands in when no errno was set, so that a failed copy never looks like success.
    if (!copied) error_ = error != 0 ? error : EIO;
    next_ = error_ != 0 ? end_ : from + static_cast<off_t>(length);
    changed_.notify_all();
  }
}

}  // namespace veldhost
