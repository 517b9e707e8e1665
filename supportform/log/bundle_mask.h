// Masking of a debug bundle, asked for with the boolean parameter "mask" of
// Log collect and Form upload: the work directory's text files are masked
// and its files and folders renamed before zip, files that cannot be masked
// are left out (collect's "include_unmasked" keeps them), the archive gets a
// manifest inside (manifest.json) and two files beside it,
// ARCHIVE.manifest.json and ARCHIVE.mapping.json (tokens and names ->
// originals, mode 0600, never inside the archive). Any failure means no
// bundle: nothing unmasked leaves by mistake.
#ifndef SF_BUNDLE_MASK_H_
#define SF_BUNDLE_MASK_H_

#include <json/json.h>

#include <map>
#include <string>

#include "token_table.h"

namespace supportform::logs {

// The mapping beside an archive (the manifest's path is bundle_files.h's).
std::string MappingPathFor(const std::string& archive);

// The collect parameter that lets a masked bundle keep, unmasked, the files
// the masker cannot mask (true binaries); they are left out without it.
constexpr char kIncludeUnmaskedParam[] = "include_unmasked";

class BundleMasking {
 public:
  // `mask` is the request's "mask" value (null when absent). Only true asks
  // for masking; false and null do not. `includeUnmasked` likewise, for
  // "include_unmasked".
  explicit BundleMasking(const Json::Value& mask,
                         const Json::Value& includeUnmasked = Json::Value());

  // -1 when "mask" or "include_unmasked" was given but is not a boolean
  // (logged): the caller makes no bundle rather than guess.
  int CheckRequest() const;
  bool wanted() const { return wanted_; }

  // The sources whose logs may be incomplete ({SOURCE: "failed" | "cut"}),
  // which the manifest names as "incomplete_sources".
  void MarkSources(const Json::Value& marks) { sourceMarks_ = marks; }

  // Masks every text file below `workDir`, renames every file and folder to
  // its masked name, leaves out (deletes) what cannot be masked unless
  // asked to include it, and writes the manifest copy into it. 0, or -1
  // with the cause logged.
  int MaskWorkDir(const std::string& workDir);

  // Writes the mapping beside `archive` and moves the manifest that
  // MaskWorkDir wrote into `workDir` (and that zip packed) beside it. 0, or
  // -1 with the cause logged; the archive and its side files are then
  // removed.
  int WriteSideFiles(const std::string& archive, const std::string& workDir);

 private:
  bool wanted_ = false;
  bool includeUnmasked_ = false;
  bool malformed_ = false;
  bool malformedInclude_ = false;
  veldmask::TokenTable tokens_;
  std::map<std::string, std::string> names_;  // original path -> masked path
  Json::Value manifest_;
  Json::Value sourceMarks_{Json::objectValue};
};

// Removes the side files a masked bundle left at `archive` before (a process
// id can come again); they would describe another bundle.
void RemoveStaleSideFiles(const std::string& archive);

}  // namespace supportform::logs

#endif  // SF_BUNDLE_MASK_H_
