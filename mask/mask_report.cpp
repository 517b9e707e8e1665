/*
 * Builds the manifest and the mapping as JSON values, turns such values into text and writes text
 * to a file. The manifest takes only counts from the token table, while the mapping takes its
 * whole content, originals included, so the two must be kept apart.
 */
#include "mask_report.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/file_io.h>

namespace veldmask {

namespace {

Json::Value CountsJson(const ItemCounts& counts) {
  // An explicit object, so that no counts at all print as {} and not as null.
  Json::Value object(Json::objectValue);
  for (size_t k = 0; k < kItemKindCount; ++k) {
    if (counts[k] != 0) object[ItemKindName(static_cast<ItemKind>(k))] = Json::UInt64(counts[k]);
  }
  return object;
}

}  // namespace

Json::Value ManifestJson(const TreeReport& report, const TokenTable& tokens) {
  Json::Value manifest(Json::objectValue);
  manifest["masked"] = true;
  Json::Value& files = manifest["files"] = Json::Value(Json::arrayValue);
  uint64_t leftOut = 0;
  for (const FileReport& file : report.files) {
    Json::Value entry(Json::objectValue);
    entry["path"] = file.maskedPath.empty() ? file.path : file.maskedPath;
    entry["size"] = Json::UInt64(file.size);
    entry["masked"] = file.masked;
    // An entry has either its counts or the reason it was not masked, never both.
    if (file.masked)
      entry["items"] = CountsJson(file.counts);
    else
      entry["reason"] = file.skipped;
    if (file.leftOut) {
      entry["left_out"] = true;
      ++leftOut;
    }
    files.append(entry);
  }
  manifest["left_out"] = Json::UInt64(leftOut);
  // An item replaced five times adds 5 here but only 1 to "distinct".
  manifest["items"] = CountsJson(report.totals);
  manifest["distinct"] = CountsJson(tokens.Distinct());
  return manifest;
}

Json::Value MappingJson(const TokenTable& tokens, const std::map<std::string, std::string>& names) {
  Json::Value mapping(Json::objectValue);
  mapping["tokens"] = tokens.Mapping();
  Json::Value& renamed = mapping["names"] = Json::Value(Json::objectValue);
  for (const auto& name : names) {
    // `names` goes from original to masked path; the mapping is turned round, to look up
    // originals.
    if (name.first != name.second) renamed[name.second] = name.first;
  }
  return mapping;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = " ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

int WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                        std::string& error) {
  veldos::AtomicWrite how;
  how.mode = mode;
  veldos::Status written = veldos::WriteFileAtomic(path, text, how);
  if (!written.Ok()) {
    // The cause comes from the returned status, not from the global errno, which later calls may
    // change.
    error = path + ": cannot write: " + strerror(written.Errno());
    return -1;
  }
  return 0;
}

}  // namespace veldmask
