#include "log/bundle_mask.h"

#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/os/file_io.h>

#include <algorithm>

#include "device_terms.h"
#include "log/archives/bundle_files.h"
#include "log/archives/log_names.h"
#include "mask_report.h"
#include "mask_tree.h"
#include "module/outcomes/failure_cause.h"
#include "module/sf_log.h"
#include "text_masker.h"
#include "tree_names.h"

namespace supportform::logs {
namespace {

const mode_t kSideFileMode = 0600;

// What the masker reports about a file it cannot mask or leave out.
const char kNotText[] = "binary";

// `error` ("WORKDIR/txo/x.log: cannot read: ...") as the bundle's answers
// may show it: the file by its masked path.
std::string MaskedCause(const std::string& error, const std::string& workDir,
                        const veldmask::TextMasker& masker, veldmask::TokenCache& tokens) {
  std::string prefix = workDir + "/";
  if (error.compare(0, prefix.size(), prefix) != 0) return error;
  size_t end = std::min(error.find(": ", prefix.size()), error.size());
  veldmask::ItemCounts counts{};
  return veldmask::MaskPath(std::string_view(error).substr(prefix.size(), end - prefix.size()),
                            masker, tokens, counts) +
         error.substr(end);
}

void NoteMaskingCause(const std::string& detail) {
  Json::Value details(Json::objectValue);
  details["detail"] = detail;
  outcomes::NoteCause("masking", details);
}

}  // namespace

std::string MappingPathFor(const std::string& archive) { return archive + kMappingSidecarSuffix; }

BundleMasking::BundleMasking(const Json::Value& mask, const Json::Value& includeUnmasked)
    : wanted_(mask.isBool() && mask.asBool()),
      includeUnmasked_(includeUnmasked.isBool() && includeUnmasked.asBool()),
      malformed_(!mask.isNull() && !mask.isBool()),
      malformedInclude_(!includeUnmasked.isNull() && !includeUnmasked.isBool()) {}

int BundleMasking::CheckRequest() const {
  if (malformed_) {
    SF_LOG("mask must be true or false");
    return -1;
  }
  if (malformedInclude_) {
    SF_LOG("%s must be true or false", kIncludeUnmaskedParam);
    return -1;
  }
  return 0;
}

int BundleMasking::MaskWorkDir(const std::string& workDir) {
  // The masking's threads leave what they freed on their heaps (grown in
  // one step each, see MaskTree): the host gets it back once they are done,
  // whatever the outcome, instead of keeping it until threads reuse it.
  struct GiveBackHeaps {
    ~GiveBackHeaps() { malloc_trim(0); }
  } giveBack;
  veldmask::TextMasker masker(veldmask::DeviceTerms());
  if (!masker.ok()) {
    SF_LOG("fail to prepare masking: %s", masker.error().c_str());
    NoteMaskingCause(masker.error());
    return -1;
  }
  veldmask::TreeReport report;
  veldmask::TokenCache names(tokens_);
  std::string error;
  if (veldmask::MaskTree(workDir, masker, tokens_, 0, report, error) < 0 ||
      veldmask::MaskTreeNames(workDir, masker, names, report.totals, names_, error) < 0) {
    SF_LOG("fail to mask %s", error.c_str());
    NoteMaskingCause(MaskedCause(error, workDir, masker, names));
    return -1;
  }
  for (veldmask::FileReport& file : report.files) {
    auto renamed = names_.find(file.path);
    if (renamed != names_.end()) file.maskedPath = renamed->second;
    if (file.skipped != kNotText || includeUnmasked_) continue;
    // What cannot be masked stays out, under its masked name in the
    // manifest only.
    std::string path = workDir + "/" + (file.maskedPath.empty() ? file.path : file.maskedPath);
    if (unlink(path.c_str()) != 0) {
      SF_LOG("fail to leave out %s: %m", path.c_str());
      NoteMaskingCause(MaskedCause(path + ": cannot leave it out", workDir, masker, names));
      return -1;
    }
    file.leftOut = true;
  }
  manifest_ = veldmask::ManifestJson(report, tokens_);
  manifest_["incomplete_sources"] = sourceMarks_;
  if (veldmask::WriteFileAtomically(workDir + "/" + kManifestEntryName,
                                    veldmask::JsonText(manifest_), 0644, error) < 0) {
    SF_LOG("fail to write manifest %s", error.c_str());
    NoteMaskingCause(error);
    return -1;
  }
  return 0;
}

int BundleMasking::WriteSideFiles(const std::string& archive, const std::string& workDir) {
  std::string error;
  if (veldmask::WriteFileAtomically(MappingPathFor(archive),
                                    veldmask::JsonText(veldmask::MappingJson(tokens_, names_)),
                                    kSideFileMode, error) == 0) {
    // The manifest is written once, into the work directory for the zip;
    // the one beside the archive is that file, moved out and root's alone.
    const std::string packed = workDir + "/" + kManifestEntryName;
    const std::string beside = ManifestSidecarPath(archive);
    int err = chmod(packed.c_str(), kSideFileMode) != 0 ? errno : 0;
    if (err == 0) err = veldos::MoveFileDurably(packed, beside).Errno();
    if (err == 0) return 0;
    error = beside + ": cannot write: " + strerror(err);
  }
  SF_LOG("fail to write %s", error.c_str());
  unlink(archive.c_str());
  RemoveStaleSideFiles(archive);
  return -1;
}

void RemoveStaleSideFiles(const std::string& archive) {
  unlink(ManifestSidecarPath(archive).c_str());
  unlink(MappingPathFor(archive).c_str());
}

}  // namespace supportform::logs
