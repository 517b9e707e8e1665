// list: {"bundles": [{"path", "created", "size", "sha256", "sources", "masked",
//                     "incomplete_sources", "task_id"}...],
//        "running": [{"task_id", "started", "sources", "masked", "progress"}...],
//        "leftovers": [{"path", "kind", "created", "size"}...]}
// Finished archives newest first; the caller's running collect tasks
// oldest first. An archive that a running task is still writing is shown
// as that task, not as a bundle. What failed or killed builds left (their
// work directories, "kind" "work_directory", and archives whose task died
// before they were complete, "kind" "archive") are leftovers, newest first:
// no bundle, but deletable.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <set>

#include "SupportBundles.h"
#include "bundle_tasks.h"
#include "log/archives/bundle_files.h"
#include "log/archives/leftovers.h"
#include "log/archives/log_names.h"

namespace supportbundles {

using supportform::logs::AddZipProgress;
using supportform::logs::kCollectTaskPrefix;
using supportform::logs::ListArchives;
using supportform::logs::ListWorkDirs;
using supportform::logs::ManifestSidecarPath;
using supportform::logs::ReadSha256Sidecar;
using supportform::logs::TreeBytes;

namespace {

Json::Value SourcesOf(const std::map<std::string, Json::Value>& sidecars,
                      const std::string& archive) {
  auto found = sidecars.find(archive);
  if (found == sidecars.end() || !found->second["sources"].isArray()) return Json::Value();
  return found->second["sources"];
}

// Records of the collect tasks that still work, by id.
std::map<std::string, VELD::TaskRecord> RunningRecords(VELD::APIRequest* request) {
  std::map<std::string, VELD::TaskRecord> records;
  VELD::APIPolling polling(request);
  for (const std::string& id : polling.List(kCollectTaskPrefix)) {
    VELD::TaskRecord record;
    if (polling.Read(id, &record) && IsRunningRecord(record)) records[id] = record;
  }
  return records;
}

Json::Value RunningTasks(VELD::APIRequest* request,
                         const std::map<std::string, VELD::TaskRecord>& records,
                         const std::map<std::string, Json::Value>& sidecars,
                         std::set<std::string>* partialArchives) {
  std::vector<std::pair<Json::Int64, Json::Value>> found;
  for (const auto& entry : records) {
    const VELD::TaskRecord& record = entry.second;
    std::string archive = ArchiveOfTask(sidecars, entry.first);
    if (!archive.empty()) partialArchives->insert(archive);
    // Task ids are the starter's to use: another user's tasks stay unlisted.
    if (record.user != request->Context().user) continue;
    Json::Value task(Json::objectValue);
    task["task_id"] = entry.first;
    task["started"] = static_cast<Json::Int64>(record.started);
    Json::Value sources = SourcesOf(sidecars, archive);
    task["sources"] = sources.isArray() ? sources : Json::Value(Json::arrayValue);
    Json::Value progress = record.progress;
    // Its steps say whether it masks; before the first step nobody knows.
    const Json::Value mask = progress.isObject() ? progress["mask"] : Json::Value();
    task["masked"] = mask.isBool() ? mask : Json::Value();
    if (!archive.empty()) AddZipProgress(archive, &progress);
    task["progress"] = progress;
    found.emplace_back(static_cast<Json::Int64>(record.started), task);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json::Value running(Json::arrayValue);
  for (const auto& task : found) running.append(task.second);
  return running;
}

// The sources whose logs may be incomplete; null for an archive without a
// sidecar (nothing is known), {} when every collector did its work.
Json::Value IncompleteSourcesOf(const std::map<std::string, Json::Value>& sidecars,
                                const std::string& archive) {
  auto found = sidecars.find(archive);
  if (found == sidecars.end()) return Json::Value();
  const Json::Value& marks = found->second["incomplete_sources"];
  return marks.isObject() ? marks : Json::Value(Json::objectValue);
}

// The collect task that made an archive, null when its sidecar does not
// say: a page that follows a task whose end another page already read
// finds the task's bundle by it.
Json::Value TaskIdOf(const std::map<std::string, Json::Value>& sidecars,
                     const std::string& archive) {
  auto found = sidecars.find(archive);
  if (found == sidecars.end() || !found->second["task_id"].isString()) return Json::Value();
  return found->second["task_id"];
}

typedef std::vector<std::pair<long long, Json::Value>> Dated;

Json::Value NewestFirst(Dated& found) {
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Json::Value list(Json::arrayValue);
  for (const auto& entry : found) list.append(entry.second);
  return list;
}

void AddLeftover(Dated& found, const std::string& path, const char* kind, const struct stat& st,
                 long long size) {
  Json::Value leftover(Json::objectValue);
  leftover["path"] = path;
  leftover["kind"] = kind;
  leftover["created"] = static_cast<Json::Int64>(st.st_mtime);
  leftover["size"] = static_cast<Json::Int64>(size);
  found.emplace_back(static_cast<long long>(st.st_mtime), leftover);
}

Json::Value FinishedArchives(const std::map<std::string, Json::Value>& sidecars,
                             const std::set<std::string>& partialArchives, Dated& leftovers) {
  Dated found;
  for (const std::string& archive : ListArchives()) {
    struct stat st;
    if (partialArchives.count(archive) != 0 || stat(archive.c_str(), &st) != 0) continue;
    if (IsIncompleteArchive(archive, sidecars)) {
      AddLeftover(leftovers, archive, "archive", st, st.st_size);
      continue;
    }
    Json::Value bundle(Json::objectValue);
    bundle["path"] = archive;
    bundle["created"] = static_cast<Json::Int64>(st.st_mtime);
    bundle["size"] = static_cast<Json::Int64>(st.st_size);
    std::string sha256 = ReadSha256Sidecar(archive);
    bundle["sha256"] = sha256.empty() ? Json::Value() : Json::Value(sha256);
    bundle["sources"] = SourcesOf(sidecars, archive);
    bundle["masked"] = access(ManifestSidecarPath(archive).c_str(), F_OK) == 0;
    bundle["incomplete_sources"] = IncompleteSourcesOf(sidecars, archive);
    bundle["task_id"] = TaskIdOf(sidecars, archive);
    found.emplace_back(static_cast<long long>(st.st_mtime), bundle);
  }
  return NewestFirst(found);
}

void LeftoverWorkDirs(const std::map<std::string, Json::Value>& sidecars, Dated& leftovers) {
  for (const std::string& workDir : ListWorkDirs()) {
    struct stat st;
    if (IsLiveWorkDir(workDir, sidecars) || lstat(workDir.c_str(), &st) != 0) continue;
    AddLeftover(leftovers, workDir, "work_directory", st, TreeBytes(workDir));
  }
}

void List(VELD::APIRequest* request, VELD::APIResponse* response) {
  // Tasks first: a task that starts in between has written its sidecar
  // by the time the sidecars are read.
  std::map<std::string, VELD::TaskRecord> records = RunningRecords(request);
  std::map<std::string, Json::Value> sidecars = SourcesByArchive();
  std::set<std::string> partialArchives;
  Json::Value data(Json::objectValue);
  data["running"] = RunningTasks(request, records, sidecars, &partialArchives);
  Dated leftovers;
  data["bundles"] = FinishedArchives(sidecars, partialArchives, leftovers);
  LeftoverWorkDirs(sidecars, leftovers);
  data["leftovers"] = NewestFirst(leftovers);
  response->SetSuccess(data);
}

}  // namespace

void SupportBundleList(VELD::APIRequest* request, VELD::APIResponse* response) {
  RunBundleHandler("list", List, request, response);
}

}  // namespace supportbundles
