// What the collect task tells those who follow it, through the polling
// task's progress (Log "status" answers it as "progress"), one step at a
// time:
//   {"step": "system_logs"}
//   {"step": "package", "package": ID, "name": DISPLAY NAME}
//   {"step": "performance", "report": "readahead" | "disk_performance",
//    "disk": DEVICE}
//   {"step": "masking"} (only when a masked bundle was asked for)
//   {"step": "compressing"}, then with "done" and "total" (bytes of input
//    packed so far, and in all) while the zip reports them
// and, once the task has answered its error, why it failed:
//   {"step": "failed", "cause": CAUSE} (failure_cause.h)
// Log "status" answers a failed task's error alone; the bundle API's
// "outcome" reads the cause.
#ifndef SF_COLLECT_PROGRESS_H_
#define SF_COLLECT_PROGRESS_H_

#include <veld/webapi.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace supportform::logs {

class CollectProgress {
 public:
  CollectProgress(VELD::APIResponse* response, const std::string& language)
      : response_(response), language_(language) {}

  void SystemLogs();
  void Package(const std::string& pkgId);
  void Performance(const char* report, const char* devPath);
  void Masking();
  void Compressing(long long done = -1, long long total = -1);
  void Failed(const Json::Value& cause);

 private:
  VELD::APIResponse* response_;
  std::string language_;
};

// For the length of one zip run: the device's zip keeps the file named by
// VELD_ZIP_PROGRESS holding "DONE TOTAL\n"; a thread of this task reads it
// about every 200 ms and publishes the bytes. A zip that writes no such
// file leaves the step without bytes. The file is removed at the end.
class ZipProgressFollower {
 public:
  ZipProgressFollower(CollectProgress* progress, const std::string& progressFile);
  ~ZipProgressFollower();
  ZipProgressFollower(const ZipProgressFollower&) = delete;
  ZipProgressFollower& operator=(const ZipProgressFollower&) = delete;

 private:
  void Follow();
  void PublishFile();

  CollectProgress* progress_;
  std::string file_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace supportform::logs

#endif  // SF_COLLECT_PROGRESS_H_
