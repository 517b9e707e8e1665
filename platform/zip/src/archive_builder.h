// Builds a zip archive from files, directories and links on disk.
#ifndef VELD_ZIP_ARCHIVE_BUILDER_H_
#define VELD_ZIP_ARCHIVE_BUILDER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <utility>

#include "zip_options.h"

typedef struct zip zip_t;
typedef struct zip_source zip_source_t;

namespace veldzip {

class DeflatePipeline;
class ProgressFile;

// Exit statuses, as Info-ZIP's zip uses them.
enum ZipStatus {
  kZipOk = 0,
  kZipNothingToDo = 12,
  kZipCannotWrite = 15,
  kZipBadArguments = 16,
  kZipSomeFilesUnreadable = 18,
};

class ArchiveBuilder {
 public:
  explicit ArchiveBuilder(const ZipOptions& options) : options_(options) {}
  // Writes the archive (replacing any old one) and returns a ZipStatus.
  // Warnings and errors go to standard error.
  int Run();

 private:
  // Adds the sources to the open archive and closes it.
  int Pack();
  void AddSource(const std::string& source);
  // A path of the tree, and how to reach it: `name` in the directory open
  // as `dirFd` (AT_FDCWD for a path as given).
  struct DiskName {
    std::string path;
    int dirFd;
    std::string name;
  };
  void AddPath(const DiskName& disk, const std::string& entryName, int depth);
  void AddDirectory(const std::string& diskPath, const std::string& entryName,
                    const struct stat& st, int depth);
  void AddFile(const DiskName& disk, const std::string& entryName, const struct stat& st);
  void AddLink(const DiskName& disk, const std::string& entryName, const struct stat& st);
  // Adds `source` as entry `entryName` for the file at `diskPath`, freeing
  // the source when it cannot be added. A null source (its making failed)
  // is reported like a failed add. True when the entry is in the archive.
  bool AddEntry(zip_source_t* source, const std::string& diskPath, const std::string& entryName,
                const struct stat& st, bool compress);
  // Sets mode, mtime and compression of the entry just added.
  bool Describe(long long index, const std::string& entryName, const struct stat& st,
                bool compress);
  void Warn(const std::string& what, const std::string& path);
  void Announce(const std::string& entryName);

  const ZipOptions& options_;
  zip_t* zip_ = nullptr;
  DeflatePipeline* pipeline_ = nullptr;  // while packing
  size_t pipelineFiles_ = 0;             // files handed to it
  ProgressFile* progress_ = nullptr;
  bool unreadable_ = false;
  long long entries_ = 0;
  std::string sha256_;                        // the archive's, once written (with a progress file)
  std::pair<dev_t, ino_t> oldArchive_{0, 0};  // never added to itself
  std::set<std::pair<dev_t, ino_t>> openDirs_;  // guards followed-link loops
};

// The entry name Info-ZIP gives a path: leading "/", "./" and "../" parts
// removed, "//" collapsed. Empty for "." and "./".
std::string EntryNameFor(const std::string& path);

}  // namespace veldzip

#endif  // VELD_ZIP_ARCHIVE_BUILDER_H_
