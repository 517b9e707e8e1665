// What the collect task tells those who follow it, through the polling
// task's progress (Log "status" answers it as "progress"), one step at a
// time:
//   {"step": "system_logs"}
//   {"step": "package", "package": ID, "name": DISPLAY NAME}
//   {"step": "performance", "report": "readahead" | "disk_performance",
//    "disk": DEVICE}
//   {"step": "masking"} (only when a masked bundle was asked for)
//   {"step": "compressing"}; the status answer adds "done" and "total"
//    (bytes of input packed so far, and in all) while the zip reports them
// and, once the task has answered its error, why it failed:
//   {"step": "failed", "cause": CAUSE} (failure_cause.h)
// Every step also carries what the collect was asked for, "sources" (its
// "app_list") and "mask" (true for a masked bundle), so that whoever picks
// the task up later (a reloaded page) shows the same choice.
// Log "status" answers a failed task's error alone; the bundle API's
// "outcome" reads the cause.
#ifndef SF_COLLECT_PROGRESS_H_
#define SF_COLLECT_PROGRESS_H_

#include <veld/webapi.h>

#include <string>

namespace supportform::logs {

class CollectProgress {
 public:
  CollectProgress(VELD::APIResponse* response, const std::string& language,
                  const Json::Value& sources, bool masked);

  void SystemLogs();
  void Package(const std::string& pkgId);
  void Performance(const char* report, const char* devPath);
  void Masking();
  void Compressing();
  void Failed(const Json::Value& cause);

 private:
  void Publish(Json::Value step);

  VELD::APIResponse* response_;
  std::string language_;
  Json::Value sources_;
  bool masked_;
};

// For the length of one zip run in the task's own process: the device's
// zip keeps the file named by VELD_ZIP_PROGRESS ("<archive>.progress")
// holding "DONE TOTAL\n". Nobody follows it: the status answer reads it
// when asked (AddZipBytes). The variable and the file go at the end.
class ZipProgressFile {
 public:
  explicit ZipProgressFile(const std::string& archive);
  ~ZipProgressFile();
  ZipProgressFile(const ZipProgressFile&) = delete;
  ZipProgressFile& operator=(const ZipProgressFile&) = delete;

 private:
  std::string file_;
};

// When `progress` is the compress step of task `taskId`: adds "done" and
// "total" (bytes of input packed so far, and in all) as the task's zip
// reports them now. Anything else is left as it is.
void AddZipBytes(const std::string& taskId, Json::Value* progress);

}  // namespace supportform::logs

#endif  // SF_COLLECT_PROGRESS_H_
