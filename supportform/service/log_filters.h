// Log filters: the stored yes/no choice, per log source, of what a debug
// bundle may contain. Keys of /etc/veldinfo.conf: filter_txo (the system's
// own logs), filter_performance (the performance diagnosis) and
// "filter_" + package id for every log package.
#ifndef SF_LOG_FILTERS_H_
#define SF_LOG_FILTERS_H_

#include <json/json.h>

#include <string>
#include <vector>

namespace supportform::service {

struct LogPackage {
  std::string id;    // directory name under /var/packages
  std::string name;  // display name in the UI language
};

// The installed packages that offer logs, in the sorted order of their
// directory names: INFO has log_collector or log_whitelist (read through
// ReadPackageInfoKey, so links and foreign paths are refused) and a display
// name for `lang`. An unreadable /var/packages gives an empty list.
std::vector<LogPackage> ListLogPackages(const std::string& lang);

// The filter key of a log package.
std::string PackageFilterKey(const std::string& pkgId);

}  // namespace supportform::service

// Replaces `appList` with the array of log sources for `lang`: "performance"
// first (name from the UI strings file, "" when missing), then the log
// packages; each {"id", "name", "enable": filter key holds "yes"}.
void GetAppList(const std::string& lang, Json::Value& appList);

// Stores `enable` under `key`. filter_txo is written on every call; any
// other key only when its "yes" test differs from `enable` (so a key that
// holds neither "yes" nor "no" keeps its value when set to false). Negative
// when the write failed, 0 when nothing was written, else the write's result.
int SetLogFilter(bool enable, const std::string& key);

// Writes key = "yes"/"no" as root, unconditionally; the write's result.
int WriteLogFilterKey(bool enable, const std::string& key);

#endif  // SF_LOG_FILTERS_H_
