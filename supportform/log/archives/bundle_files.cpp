#include "log/archives/bundle_files.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <veld/os/fd.h>
#include <veld/os/file_io.h>
#include <veld/webapi.h>

#include <algorithm>
#include <memory>

#include "log/archives/archive_name.h"
#include "log/archives/log_names.h"

namespace supportform::logs {
namespace {

const size_t kMaxSourcesSidecar = 1u << 20;
const size_t kDigestReadBytes = 256 * 1024;

// Side files are root's alone and replaced whole: a temporary "NAME.XXXXXX"
// (removed with the archive's other "NAME.*" files if a writer is killed),
// synced, then renamed over the old one. A link planted at NAME is replaced,
// never written through.
int WriteSideFile(const std::string& path, const std::string& content) {
  veldos::AtomicWrite how;
  how.flags = veldos::kDurable | veldos::kTempAfterName;
  how.mode = 0600;
  return veldos::WriteFileAtomic(path, content, how).Ok() ? 0 : -1;
}

// The whole side file at `path`, not following a final link; false (errno
// set, EFBIG when larger) unless all of it fits in `maxBytes`.
bool ReadSideFile(const std::string& path, std::string* out, size_t maxBytes = 1u << 20) {
  return veldos::ReadFile(path.c_str(), out, maxBytes, true).Ok();
}

// 64 lowercase hex digits, as sha256sum writes them.
bool IsSha256Hex(const std::string& hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

bool IsArchiveName(const std::string& name) {
  return name.compare(0, strlen(kArchiveStem), kArchiveStem) == 0;
}

}  // namespace

std::string SourcesSidecarPath(const std::string& archive) {
  return archive + kSourcesSidecarSuffix;
}
std::string Sha256SidecarPath(const std::string& archive) { return archive + kSha256SidecarSuffix; }
std::string ProgressSidecarPath(const std::string& archive) {
  return archive + kProgressSidecarSuffix;
}
std::string ManifestSidecarPath(const std::string& archive) {
  return archive + kManifestSidecarSuffix;
}

int WriteSourcesSidecar(const std::string& archive, const Json::Value& sources,
                        const std::string& taskId, const Json::Value& incomplete) {
  Json::Value about(Json::objectValue);
  about["sources"] = Json::Value(Json::arrayValue);
  // A request may name any number of sources; the names kept stay below what
  // ReadSourcesSidecar reads, so cancel always finds the task id again. Each
  // name is counted at its longest JSON form (every byte escaped, quotes and
  // comma).
  size_t written = 0;
  for (Json::Value::ArrayIndex i = 0; sources.isArray() && i < sources.size(); ++i) {
    if (!sources[i].isString()) continue;
    written += 6 * sources[i].asString().size() + 3;
    if (written > kMaxSourcesSidecar / 2) break;
    about["sources"].append(sources[i]);
  }
  about["task_id"] = taskId;
  // The marks name sources kept above (or the system's own folder): within
  // a quarter more.
  if (incomplete.isObject()) {
    about["incomplete_sources"] = Json::Value(Json::objectValue);
    written = 0;
    for (const std::string& source : incomplete.getMemberNames()) {
      written += 6 * source.size() + 12;
      if (written > kMaxSourcesSidecar / 4) break;
      about["incomplete_sources"][source] = incomplete[source];
    }
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return WriteSideFile(SourcesSidecarPath(archive), Json::writeString(writer, about) + "\n");
}

namespace {

// The JSON object in the sidecar at `path`; null when absent, unreadable or
// no object.
Json::Value ReadJsonSidecar(const std::string& path, size_t maxBytes) {
  std::string text;
  if (!ReadSideFile(path, &text, maxBytes)) return Json::Value();
  Json::Value about;
  if (!VELD::WebAPIUtil::ParseStrictJson(text, &about) || !about.isObject()) return Json::Value();
  return about;
}

}  // namespace

Json::Value ReadSourcesSidecar(const std::string& archive) {
  return ReadJsonSidecar(SourcesSidecarPath(archive), kMaxSourcesSidecar);
}

Json::Value ReadManifestSidecar(const std::string& archive) {
  // A manifest names every file of the bundle: it may be far larger than the
  // other sidecars.
  return ReadJsonSidecar(ManifestSidecarPath(archive), 64u << 20);
}

int WriteSha256Sidecar(const std::string& archive, const std::string& hex) {
  if (!IsSha256Hex(hex)) {
    errno = EINVAL;
    return -1;
  }
  return WriteSideFile(Sha256SidecarPath(archive), hex + "  " + BaseName(archive) + "\n");
}

std::string ReadSha256Sidecar(const std::string& archive) {
  std::string text;
  if (!ReadSideFile(Sha256SidecarPath(archive), &text) || text.size() < 64) return "";
  std::string hex = text.substr(0, 64);
  return IsSha256Hex(hex) ? hex : "";
}

std::string ArchiveSha256(const std::string& archive) {
  veldos::UniqueFd fd(open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return "";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    errno = ENOMEM;
    return "";
  }
  std::unique_ptr<char[]> buffer(new char[kDigestReadBytes]);
  for (;;) {
    ssize_t n = read(fd.Get(), buffer.get(), kDigestReadBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) {
      errno = ENOMEM;
      return "";
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    errno = ENOMEM;
    return "";
  }
  char hex[2 * EVP_MAX_MD_SIZE + 1] = {0};
  for (unsigned int i = 0; i < length; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

std::vector<std::string> ArchiveBases() {
  std::vector<std::string> bases;
  struct stat st;
  for (const char* dir : {kFallbackBaseRoot, kFallbackBaseTmp}) {
    std::string base = std::string(dir) + kBaseDirSuffix;
    if (lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) bases.push_back(base);
  }
  const std::string volumeBases = std::string(kVolumePrefix) + "[0-9]*" + kBaseDirSuffix;
  glob_t found;
  if (glob(volumeBases.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      if (lstat(found.gl_pathv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
        bases.push_back(found.gl_pathv[i]);
      }
    }
  }
  globfree(&found);
  return bases;
}

namespace {

// Why `path` could have been written by someone but root, "" when not. A
// side file's name is anyone's choice: control bytes are shown as '?'.
std::string NotRootsAlone(const std::string& path) {
  std::string shown = path;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return shown + " cannot be examined: " + strerror(errno);
  if (st.st_uid != 0) return shown + " belongs to uid " + std::to_string(st.st_uid);
  if (S_ISLNK(st.st_mode)) return shown + " is a link";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[16];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return shown + " has mode " + mode;
  }
  return "";
}

}  // namespace

std::string ForeignOwnership(const std::string& archive) {
  std::string base = archive.substr(0, archive.find_last_of('/'));
  std::string why = NotRootsAlone(base);
  if (why.empty()) why = NotRootsAlone(archive);
  const std::string prefix = BaseName(archive) + ".";
  for (const std::string& name : veldos::EntryNames(base)) {
    if (!why.empty()) break;
    if (name.compare(0, prefix.size(), prefix) == 0) why = NotRootsAlone(base + "/" + name);
  }
  return why;
}

std::vector<std::string> ListArchives() {
  std::vector<std::string> archives;
  for (const std::string& base : ArchiveBases()) {
    for (const std::string& name : veldos::EntryNames(base)) {
      if (!IsArchiveName(name)) continue;
      // The resolved path must be the path itself: no link on the way.
      std::string path = base + "/" + name;
      char resolved[PATH_MAX] = {0};
      struct stat st;
      if (realpath(path.c_str(), resolved) == nullptr || path != resolved ||
          !IsServableArchive(path) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      std::string foreign = ForeignOwnership(path);
      if (!foreign.empty()) {
        syslog(LOG_ERR, "bundle %s left out: not the device's own (%s)", path.c_str(),
               foreign.c_str());
        continue;
      }
      archives.push_back(path);
    }
  }
  std::sort(archives.begin(), archives.end());
  return archives;
}

std::vector<std::string> ArchivesWithSourcesSidecar() {
  std::vector<std::string> archives;
  const std::string suffix = kSourcesSidecarSuffix;
  for (const std::string& base : ArchiveBases()) {
    for (const std::string& name : veldos::EntryNames(base)) {
      if (name.size() <= suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      std::string archive = base + "/" + name.substr(0, name.size() - suffix.size());
      if (IsServableArchive(archive)) archives.push_back(archive);  // else names no archive
    }
  }
  return archives;
}

namespace {

// The zip's progress line of `archive`; "" when there is none.
std::string ReadZipReport(const std::string& archive) {
  std::string text;
  if (!veldos::ReadFile(ProgressSidecarPath(archive).c_str(), &text, veldos::kSmallFileMax, true)
           .Ok()) {
    return "";
  }
  return text;
}

}  // namespace

std::string ReadZipDigest(const std::string& archive) {
  // "DONE TOTAL SHA256\n", the last line of a complete run.
  std::string text = ReadZipReport(archive);
  size_t end = text.find('\n');
  if (end == std::string::npos || end != text.size() - 1) return "";
  size_t space = text.rfind(' ', end);
  if (space == std::string::npos || std::count(text.begin(), text.end(), ' ') != 2) return "";
  std::string hex = text.substr(space + 1, end - space - 1);
  return IsSha256Hex(hex) ? hex : "";
}

bool ReadZipProgress(const std::string& archive, long long* done, long long* total) {
  std::string text = ReadZipReport(archive);
  if (text.empty()) return false;
  long long d = -1, t = -1;
  // "0 0" (nothing counted yet) tells nobody anything.
  if (sscanf(text.c_str(), "%lld %lld", &d, &t) != 2 || d < 0 || t <= 0 || t < d) return false;
  *done = d;
  *total = t;
  return true;
}

void AddZipProgress(const std::string& archive, Json::Value* progress) {
  long long done = 0, total = 0;
  if (!progress->isObject() || (*progress)["step"] != "compressing" ||
      !ReadZipProgress(archive, &done, &total)) {
    return;
  }
  (*progress)["done"] = static_cast<Json::Int64>(done);
  (*progress)["total"] = static_cast<Json::Int64>(total);
}

std::string ArchiveOfTask(const std::string& taskId) {
  for (const std::string& archive : ArchivesWithSourcesSidecar()) {
    const Json::Value about = ReadSourcesSidecar(archive);
    if (about.isObject() && about["task_id"].isString() && about["task_id"].asString() == taskId) {
      return archive;
    }
  }
  return "";
}

namespace {

// Removes the archive and its sidecars, all but the one named `kept` ("" for
// none).
int RemoveArchiveFiles(const std::string& archive, const std::string& kept) {
  std::string dirPath = archive.substr(0, archive.find_last_of('/'));
  std::string prefix = BaseName(archive) + ".";
  for (const std::string& name : veldos::EntryNames(dirPath)) {
    if (name.compare(0, prefix.size(), prefix) == 0 && name != kept) {
      unlink((dirPath + "/" + name).c_str());
    }
  }
  if (unlink(archive.c_str()) != 0 && errno != ENOENT) return -1;
  return 0;
}

}  // namespace

int RemoveArchiveAndSidecars(const std::string& archive) { return RemoveArchiveFiles(archive, ""); }

int RemoveArchiveKeepingSources(const std::string& archive) {
  return RemoveArchiveFiles(archive, BaseName(SourcesSidecarPath(archive)));
}

}  // namespace supportform::logs
