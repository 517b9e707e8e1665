#include "log/collect_progress.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "module/frame/stream_owners.h"
#include "module/package_info.h"

namespace supportform::logs {
namespace {

const char kZipProgressVariable[] = "VELD_ZIP_PROGRESS";
const std::chrono::milliseconds kFollowInterval(200);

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

void CollectProgress::Compressing(long long done, long long total) {
  Json::Value step = Step("compressing");
  if (done >= 0 && total >= 0) {
    step["done"] = static_cast<Json::Int64>(done);
    step["total"] = static_cast<Json::Int64>(total);
  }
  response_->SetProgress(step);
}

void CollectProgress::Failed(const Json::Value& cause) {
  Json::Value step = Step("failed");
  step["cause"] = cause;
  response_->SetProgress(step);
}

ZipProgressFollower::ZipProgressFollower(CollectProgress* progress, const std::string& progressFile)
    : progress_(progress), file_(progressFile) {
  unlink(file_.c_str());
  progress_->Compressing();
  // Set before the thread starts: the environment is not touched while it
  // runs.
  setenv(kZipProgressVariable, file_.c_str(), 1);
  thread_ = std::thread(&ZipProgressFollower::Follow, this);
}

ZipProgressFollower::~ZipProgressFollower() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
  unsetenv(kZipProgressVariable);
  PublishFile();  // the zip's last word
  unlink(file_.c_str());
}

void ZipProgressFollower::Follow() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!wake_.wait_for(guard, kFollowInterval, [this] { return done_; })) {
    guard.unlock();
    PublishFile();
    guard.lock();
  }
}

void ZipProgressFollower::PublishFile() {
  FileHolder fp(fopen(file_.c_str(), "re"));
  if (!fp) return;
  long long done = -1, total = -1;
  int fields = fscanf(fp.get(), "%lld %lld", &done, &total);
  fp.reset();
  if (fields == 2 && done >= 0 && total >= done) progress_->Compressing(done, total);
}

}  // namespace supportform::logs
