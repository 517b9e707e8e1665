#include "log/collect_progress.h"

#include <stdlib.h>
#include <unistd.h>

#include "log/archives/bundle_files.h"
#include "module/package_info.h"

namespace supportform::logs {
namespace {

const char kZipProgressVariable[] = "VELD_ZIP_PROGRESS";

Json::Value Step(const char* name) {
  Json::Value step(Json::objectValue);
  step["step"] = name;
  return step;
}

}  // namespace

void CollectProgress::SystemLogs() { response_->SetProgress(Step("system_logs")); }

void CollectProgress::Package(const std::string& pkgId) {
  Json::Value step = Step("package");
  step["package"] = pkgId;
  std::string name;
  step["name"] = GetPackageDisplayName(pkgId, language_, name) == 0 && !name.empty() ? name : pkgId;
  response_->SetProgress(step);
}

void CollectProgress::Performance(const char* report, const char* devPath) {
  Json::Value step = Step("performance");
  step["report"] = report;
  step["disk"] = devPath;
  response_->SetProgress(step);
}

void CollectProgress::Masking() { response_->SetProgress(Step("masking")); }

void CollectProgress::Compressing() { response_->SetProgress(Step("compressing")); }

void CollectProgress::Failed(const Json::Value& cause) {
  Json::Value step = Step("failed");
  step["cause"] = cause;
  response_->SetProgress(step);
}

ZipProgressFile::ZipProgressFile(const std::string& archive) : file_(ProgressSidecarPath(archive)) {
  unlink(file_.c_str());
  setenv(kZipProgressVariable, file_.c_str(), 1);
}

ZipProgressFile::~ZipProgressFile() {
  unsetenv(kZipProgressVariable);
  unlink(file_.c_str());
}

void AddZipBytes(const std::string& taskId, Json::Value* progress) {
  if (!progress->isObject() || (*progress)["step"] != "compressing") return;
  std::string archive = ArchiveOfTask(taskId);
  if (!archive.empty()) AddZipProgress(archive, progress);
}

}  // namespace supportform::logs
