/*
 * Builds a JSON record for each stage of a collect and sets it as the task's progress. The step
 * methods start from Step, add their own members and go through Publish, which adds the request's
 * choices. The zip's byte counts take another path: ZipProgressFile names a file to the zip
 * through the environment, and AddZipBytes finds it again from the task id.
 */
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

// A list that is not an array, null included, becomes an empty one, so "sources" is an array in
// every step.
CollectProgress::CollectProgress(VELD::APIResponse* response, const std::string& language,
                                 const Json::Value& sources, bool masked)
    : response_(response),
      language_(language),
      sources_(sources.isArray() ? sources : Json::Value(Json::arrayValue)),
      masked_(masked) {}

void CollectProgress::Publish(Json::Value step) {
  step["sources"] = sources_;
  step["mask"] = masked_;
  response_->SetProgress(step);
}

void CollectProgress::SystemLogs() { Publish(Step("system_logs")); }

void CollectProgress::Package(const std::string& pkgId) {
  Json::Value step = Step("package");
  step["package"] = pkgId;
  std::string name;
  // The id stands in when the lookup fails or yields an empty name.
  step["name"] = GetPackageDisplayName(pkgId, language_, name) == 0 && !name.empty() ? name : pkgId;
  Publish(step);
}

void CollectProgress::Performance(const char* report, const char* devPath) {
  Json::Value step = Step("performance");
  step["report"] = report;
  step["disk"] = devPath;
  Publish(step);
}

void CollectProgress::Masking() { Publish(Step("masking")); }

void CollectProgress::Compressing() { Publish(Step("compressing")); }

void CollectProgress::Failed(const Json::Value& cause) {
  Json::Value step = Step("failed");
  step["cause"] = cause;
  Publish(step);
}

ZipProgressFile::ZipProgressFile(const std::string& archive) : file_(ProgressSidecarPath(archive)) {
  // Counts left by an earlier run under the same archive name would otherwise pass for this run's.
  unlink(file_.c_str());
  // A child process gets its environment when it starts, so this object must exist before the zip
  // is launched. The variable belongs to the whole process, not to one thread.
  setenv(kZipProgressVariable, file_.c_str(), 1);
}

ZipProgressFile::~ZipProgressFile() {
  unsetenv(kZipProgressVariable);
  unlink(file_.c_str());
}

void AddZipBytes(const std::string& taskId, Json::Value* progress) {
  // The type is tested first because jsoncpp's operator[] with a key fails on values such as
  // arrays and strings.
  if (!progress->isObject() || (*progress)["step"] != "compressing") return;
  std::string archive = ArchiveOfTask(taskId);
  if (!archive.empty()) AddZipProgress(archive, progress);
}

}  // namespace supportform::logs
