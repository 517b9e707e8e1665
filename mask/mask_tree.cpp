#include "mask_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/fd.h>
#include <veld/os/file_io.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "gzip_text.h"

namespace veldmask {

namespace {

// Like git, a NUL byte in the first 8000 bytes marks a binary file.
constexpr size_t kBinaryProbe = 8000;

std::string Cause(const std::string& path, const char* what, int err) {
  return path + ": " + what + ": " + strerror(err);
}

// Files read whole are capped: a log bigger than this would not fit in a
// device's memory several times over (one copy per masking thread).
constexpr size_t kMaxFileBytes = size_t(1) << 32;

struct Entry {
  std::string path;          // absolute
  struct timespec times[2];  // access and modification, kept by the masked copy
  FileReport report;
};

// Lists every entry below `dir` (directories themselves are not entries).
int ListTree(const std::string& dir, const std::string& relative, std::vector<Entry>& entries,
             std::string& error) {
  veldos::UniqueDir stream = veldos::OpenDirectory(dir.c_str());
  if (!stream.Valid()) {
    error = Cause(dir, "cannot list", errno);
    return -1;
  }
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(stream.Get());
    if (!de) {
      if (errno == 0) return 0;
      error = Cause(dir, "cannot list", errno);
      return -1;
    }
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    std::string path = dir + "/" + de->d_name;
    std::string rel = relative.empty() ? de->d_name : relative + "/" + de->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      error = Cause(path, "cannot stat", errno);
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      if (ListTree(path, rel, entries, error) < 0) return -1;
      continue;
    }
    Entry entry;
    entry.path = path;
    entry.times[0] = st.st_atim;
    entry.times[1] = st.st_mtim;
    entry.report.path = rel;
    entry.report.size = static_cast<uint64_t>(st.st_size);
    if (S_ISLNK(st.st_mode)) {
      entry.report.skipped = "link";
    } else if (!S_ISREG(st.st_mode)) {
      entry.report.skipped = "special";
    }
    entries.push_back(std::move(entry));
  }
}

// Masks one regular file; 0 or -1 with `error`. `masked` is the thread's
// output buffer, kept from file to file so that its pages are not mapped
// and cleared again for each one.
int MaskFile(Entry& entry, const TextMasker& masker, TokenCache& tokens, std::string& masked,
             std::string& error) {
  const std::string& path = entry.path;
  std::string text;
  int rc = veldos::ReadFile(path.c_str(), &text, kMaxFileBytes, true);
  if (rc < 0) {
    error = Cause(path, "cannot read", -rc);
    return -1;
  }
  entry.report.size = text.size();
  // A compressed log is masked inside; one that does not unpack cleanly is
  // left as the binary it then is.
  bool packed = IsGzip(text);
  std::string unpacked;
  if (packed && !Gunzip(text, kMaxFileBytes, unpacked)) {
    entry.report.skipped = "binary";
    return 0;
  }
  if (packed) text.swap(unpacked);
  if (memchr(text.data(), '\0', std::min(text.size(), kBinaryProbe))) {
    entry.report.skipped = "binary";
    return 0;
  }
  masked.clear();
  masked.reserve(text.size() + text.size() / 16);
  if (masker.Mask(text, tokens, masked, entry.report.counts) == 0) {
    entry.report.masked = true;
    return 0;
  }
  if (packed) {
    if (!Gzip(masked, unpacked)) {
      error = Cause(path, "cannot compress its masked copy", EIO);
      return -1;
    }
    masked.swap(unpacked);
  }
  // The copy keeps mode, owner and times: log times matter to whoever reads
  // the bundle. No sync: the bundle is zipped next, or not at all.
  veldos::AtomicWrite how;
  how.flags = veldos::kKeepMode;
  rc = veldos::WriteFileAtomic(path, masked, how);
  if (rc < 0) {
    error = Cause(path, "cannot write its masked copy", -rc);
    return -1;
  }
  if (utimensat(AT_FDCWD, path.c_str(), entry.times, AT_SYMLINK_NOFOLLOW) != 0) {
    error = Cause(path, "cannot keep its times", errno);
    return -1;
  }
  entry.report.size = masked.size();
  entry.report.masked = true;
  return 0;
}

}  // namespace

std::string MaskPath(std::string_view path, const TextMasker& masker, TokenCache& tokens,
                     ItemCounts& counts) {
  std::string masked;
  for (size_t pos = 0; pos <= path.size();) {
    size_t slash = std::min(path.find('/', pos), path.size());
    if (pos > 0) masked += '/';
    masked += masker.MaskName(path.substr(pos, slash - pos), tokens, counts);
    pos = slash + 1;
  }
  return masked;
}

int MaskTree(const std::string& dir, const TextMasker& masker, TokenTable& tokens, unsigned threads,
             TreeReport& report, std::string& error) {
  std::vector<Entry> entries;
  if (ListTree(dir, "", entries, error) < 0) return -1;
  // Largest first, so that one big file does not start last.
  std::vector<size_t> order;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].report.skipped.empty()) order.push_back(i);
  }
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return entries[a].report.size > entries[b].report.size; });

  if (threads == 0) threads = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  threads = std::max(1u, std::min<unsigned>(threads, order.size()));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  auto work = [&](const TextMasker& own) {
    TokenCache cache(tokens);
    std::string masked;
    for (size_t i; !failed && (i = next++) < order.size();) {
      std::string cause;
      if (MaskFile(entries[order[i]], own, cache, masked, cause) < 0) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!failed.exchange(true)) error = cause;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    pool.emplace_back([&]() { work(*masker.Copy()); });
  }
  work(masker);
  for (std::thread& thread : pool) thread.join();
  if (failed) return -1;

  report = TreeReport();
  for (Entry& entry : entries) {
    for (size_t k = 0; k < kItemKindCount; ++k) report.totals[k] += entry.report.counts[k];
    report.files.push_back(std::move(entry.report));
  }
  std::sort(report.files.begin(), report.files.end(),
            [](const FileReport& a, const FileReport& b) { return a.path < b.path; });
  TokenCache cache(tokens);
  ItemCounts nameCounts{};
  for (FileReport& file : report.files)
    file.maskedPath = MaskPath(file.path, masker, cache, nameCounts);
  return 0;
}

}  // namespace veldmask
