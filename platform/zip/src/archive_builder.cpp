#include "archive_builder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <veld/os/env.h>
#include <veld/os/fd.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "archive_output.h"
#include "deflate_pipeline.h"
#include "deflated_source.h"
#include "progress_file.h"
#include "zip_threads.h"

namespace veldzip {
namespace {

// Directory depth beyond which a tree is not entered (followed links can
// nest without end).
const int kMaxDepth = 256;

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string JoinEntry(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool IsUtf8(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    size_t length = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
    if (length == 0 || static_cast<size_t>(end - p) < length) return false;
    unsigned long code = length == 1 ? c : c & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3f);
    }
    static const unsigned long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
      return false;
    p += length;
  }
  return true;
}

// Names are marked UTF-8 where they are; a name in another encoding (a
// Latin-1 file name on a share) is stored as its bytes, which libzip refuses
// to mark UTF-8: one such file must not fail the whole archive.
zip_flags_t NameEncoding(const std::string& entryName) {
  return IsUtf8(entryName) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
}

// Whether this process may read the file, with the ids an open would use;
// cheaper than opening it, and the file is opened for its data anyway.
bool ReadableFile(int dirFd, const std::string& name) {
  return faccessat(dirFd, name.c_str(), R_OK, AT_EACCESS) == 0;
}

}  // namespace

std::string EntryNameFor(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && parts.empty()) continue;
    parts.push_back(part);
  }
  std::string name;
  for (const std::string& part : parts) name = JoinEntry(name, part);
  return name;
}

void ArchiveBuilder::Warn(const std::string& what, const std::string& path) {
  fprintf(stderr, "zip warning: %s: %s\n", what.c_str(), path.c_str());
}

void ArchiveBuilder::Announce(const std::string& entryName) {
  if (!options_.quiet) printf("  adding: %s\n", entryName.c_str());
}

bool ArchiveBuilder::Describe(long long index, const std::string& entryName, const struct stat& st,
                              bool compress) {
  zip_uint64_t at = static_cast<zip_uint64_t>(index);
  // Unix mode in the high half; the MS-DOS directory bit for directories.
  zip_uint32_t attributes = (static_cast<zip_uint32_t>(st.st_mode) & 0xFFFFu) << 16;
  if (S_ISDIR(st.st_mode)) attributes |= 0x10u;
  bool ok = zip_file_set_external_attributes(zip_, at, 0, ZIP_OPSYS_UNIX, attributes) == 0 &&
            zip_file_set_mtime(zip_, at, st.st_mtime, 0) == 0;
  if (ok) {
    bool deflate = compress && options_.level > 0;
    ok = zip_set_file_compression(zip_, at, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                  deflate ? static_cast<zip_uint32_t>(options_.level) : 0) == 0;
  }
  if (!ok) {
    Warn(zip_strerror(zip_), entryName);
    unreadable_ = true;
    return false;
  }
  ++entries_;
  Announce(entryName);
  return true;
}

void ArchiveBuilder::AddFile(const DiskName& disk, const std::string& entryName,
                             const struct stat& st) {
  const std::string& diskPath = disk.path;
  if (!ReadableFile(disk.dirFd, disk.name)) {
    Warn(std::string("could not open for reading (") + strerror(errno) + ")", diskPath);
    unreadable_ = true;
    return;
  }
  size_t index = pipelineFiles_;
  if (AddEntry(NewDeflatedSource(zip_, pipeline_, index, options_.level), diskPath, entryName, st,
               true)) {
    pipeline_->AddFile(diskPath, static_cast<uint64_t>(st.st_size));
    ++pipelineFiles_;
    progress_->AddTotal(static_cast<uint64_t>(st.st_size));
  }
}

void ArchiveBuilder::AddLink(const DiskName& disk, const std::string& entryName,
                             const struct stat& st) {
  const std::string& diskPath = disk.path;
  std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 4096);
  ssize_t n = readlinkat(disk.dirFd, disk.name.c_str(), target.data(), target.size());
  if (n < 0) {
    Warn(std::string("could not read link (") + strerror(errno) + ")", diskPath);
    unreadable_ = true;
    return;
  }
  // libzip frees the copy with the source.
  char* data = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (data == nullptr) {
    Warn("out of memory", diskPath);
    unreadable_ = true;
    return;
  }
  memcpy(data, target.data(), static_cast<size_t>(n));
  zip_source_t* source = zip_source_buffer(zip_, data, static_cast<zip_uint64_t>(n), 1);
  if (source == nullptr) free(data);  // not taken over
  AddEntry(source, diskPath, entryName, st, false);
}

bool ArchiveBuilder::AddEntry(zip_source_t* source, const std::string& diskPath,
                              const std::string& entryName, const struct stat& st, bool compress) {
  if (source == nullptr) {
    Warn(zip_strerror(zip_), diskPath);
    unreadable_ = true;
    return false;
  }
  zip_int64_t index = zip_file_add(zip_, entryName.c_str(), source, NameEncoding(entryName));
  if (index < 0) {
    zip_source_free(source);
    Warn(zip_strerror(zip_), diskPath);
    unreadable_ = true;
    return false;
  }
  Describe(index, entryName, st, compress);
  return true;
}

void ArchiveBuilder::AddDirectory(const std::string& diskPath, const std::string& entryName,
                                  const struct stat& st, int depth) {
  if (!entryName.empty()) {
    zip_int64_t index = zip_dir_add(zip_, entryName.c_str(), NameEncoding(entryName));
    if (index < 0) {
      Warn(zip_strerror(zip_), diskPath);
      unreadable_ = true;
      return;
    }
    Describe(index, entryName + "/", st, false);
  }
  if (!options_.recurse && !entryName.empty()) return;
  if (depth >= kMaxDepth) {
    Warn("directory nested too deep", diskPath);
    unreadable_ = true;
    return;
  }
  std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  if (!openDirs_.insert(id).second) return;  // a followed link back up the tree

  veldos::UniqueDir dir = veldos::OpenDirectory(diskPath.c_str());
  if (!dir.Valid()) {
    Warn(std::string("could not open for reading (") + strerror(errno) + ")", diskPath);
    unreadable_ = true;
    openDirs_.erase(id);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir.Get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.push_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  // The entries are looked up from the open directory: one name each
  // instead of the whole path again.
  for (const std::string& name : names) {
    AddPath({JoinPath(diskPath, name), dirfd(dir.Get()), name}, JoinEntry(entryName, name),
            depth + 1);
  }
  openDirs_.erase(id);
}

void ArchiveBuilder::AddPath(const DiskName& disk, const std::string& entryName, int depth) {
  const std::string& diskPath = disk.path;
  struct stat st;
  if (fstatat(disk.dirFd, disk.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Warn(std::string("name not matched (") + strerror(errno) + ")", diskPath);
    unreadable_ = true;
    return;
  }
  if (st.st_dev == oldArchive_.first && st.st_ino == oldArchive_.second) return;
  if (S_ISLNK(st.st_mode)) {
    if (options_.storeLinks) {
      AddLink(disk, entryName, st);
      return;
    }
    if (fstatat(disk.dirFd, disk.name.c_str(), &st, 0) != 0) {
      Warn(std::string("could not follow link (") + strerror(errno) + ")", diskPath);
      unreadable_ = true;
      return;
    }
  }
  if (S_ISDIR(st.st_mode)) {
    AddDirectory(diskPath, entryName, st, depth);
  } else if (S_ISREG(st.st_mode)) {
    AddFile(disk, entryName, st);
  } else {
    Warn("skipping special file", diskPath);
  }
}

void ArchiveBuilder::AddSource(const std::string& source) {
  AddPath({source, AT_FDCWD, source}, EntryNameFor(source), 0);
}

int ArchiveBuilder::Run() {
  struct stat old;
  if (stat(options_.archive.c_str(), &old) == 0) oldArchive_ = {old.st_dev, old.st_ino};

  // An old archive is replaced, never updated: the output writes a
  // temporary file next to the archive and renames it into place on close.
  // Whoever follows the progress also gets the archive's digest with it.
  ProgressFile progress(ProgressFile::PathFromEnvironment());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* output =
      NewArchiveOutput(options_.archive, &error, progress.Active() ? &sha256_ : nullptr);
  if (output != nullptr) {
    zip_ = zip_open_from_source(output, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip_ == nullptr) zip_source_free(output);
  }
  if (zip_ == nullptr) {
    fprintf(stderr, "zip error: could not create %s: %s\n", options_.archive.c_str(),
            zip_error_strerror(&error));
    zip_error_fini(&error);
    return kZipCannotWrite;
  }
  zip_error_fini(&error);
  // The pool compresses while the tree is still being walked.
  DeflatePipeline pipeline(options_.level, ZipThreads(), &progress);
  pipeline.Start();
  pipeline_ = &pipeline;
  progress_ = &progress;
  int status = Pack();
  pipeline_ = nullptr;
  progress_ = nullptr;
  return status;
}

int ArchiveBuilder::Pack() {
  for (const std::string& source : options_.sources) AddSource(source);
  if (entries_ == 0) {
    zip_discard(zip_);
    zip_ = nullptr;
    fprintf(stderr, "zip error: Nothing to do! (%s)\n", options_.archive.c_str());
    return kZipNothingToDo;
  }
  pipeline_->NoMoreFiles();
  fflush(stdout);  // the names are out before the long part starts
  progress_->Advance(0);
  if (zip_close(zip_) != 0) {
    fprintf(stderr, "zip error: could not write %s: %s\n", options_.archive.c_str(),
            zip_strerror(zip_));
    zip_discard(zip_);
    zip_ = nullptr;
    progress_->Finish(false);
    return kZipCannotWrite;
  }
  zip_ = nullptr;
  progress_->Finish(true, sha256_);
  if (unreadable_) {
    fprintf(stderr, "zip warning: some files could not be read\n");
    return kZipSomeFilesUnreadable;
  }
  return kZipOk;
}

}  // namespace veldzip
