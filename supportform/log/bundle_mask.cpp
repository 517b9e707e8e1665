#include "log/bundle_mask.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_terms.h"
#include "log/archives/bundle_files.h"
#include "log/archives/log_names.h"
#include "mask_report.h"
#include "mask_tree.h"
#include "module/outcomes/failure_cause.h"
#include "module/sf_log.h"
#include "text_masker.h"

namespace supportform::logs {
namespace {

const mode_t kSideFileMode = 0600;

void NoteMaskingCause(const std::string& detail) {
  Json::Value details(Json::objectValue);
  details["detail"] = detail;
  outcomes::NoteCause("masking", details);
}

}  // namespace

std::string MappingPathFor(const std::string& archive) { return archive + kMappingSidecarSuffix; }

BundleMasking::BundleMasking(const Json::Value& mask)
    : wanted_(mask.isBool() && mask.asBool()), malformed_(!mask.isNull() && !mask.isBool()) {}

int BundleMasking::CheckRequest() const {
  if (!malformed_) return 0;
  SF_LOG("mask must be true or false");
  return -1;
}

int BundleMasking::MaskWorkDir(const std::string& workDir) {
  veldmask::TextMasker masker(veldmask::DeviceTerms());
  if (!masker.ok()) {
    SF_LOG("fail to prepare masking: %s", masker.error().c_str());
    NoteMaskingCause(masker.error());
    return -1;
  }
  veldmask::TreeReport report;
  std::string error;
  if (veldmask::MaskTree(workDir, masker, tokens_, 0, report, error) < 0) {
    SF_LOG("fail to mask %s", error.c_str());
    NoteMaskingCause(error);
    return -1;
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

int BundleMasking::WriteSideFiles(const std::string& archive) {
  std::string error;
  if (veldmask::WriteFileAtomically(MappingPathFor(archive),
                                    veldmask::JsonText(veldmask::MappingJson(tokens_)),
                                    kSideFileMode, error) == 0 &&
      veldmask::WriteFileAtomically(ManifestSidecarPath(archive), veldmask::JsonText(manifest_),
                                    kSideFileMode, error) == 0) {
    return 0;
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
