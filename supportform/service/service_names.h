// The service settings' keys, programs and files, named once. The keys live
// in the system settings file (VELD_INFO_CONF); the support channel's own
// names are in channel_names.h.
#ifndef SUPPORTFORM_SERVICE_NAMES_H_
#define SUPPORTFORM_SERVICE_NAMES_H_

namespace supportform::service {

// Debug switch keys.
inline constexpr char kLogLevelKey[] = "kern_log_max";
inline constexpr char kHibernationKey[] = "enable_hibernation_debug";
inline constexpr char kHibernationLevelKey[] = "hibernation_debug_level";
inline constexpr char kSysStatDumpKey[] = "sys_stat_dump";
inline constexpr char kFanDebugKey[] = "enable_fan_debug";

// Log filter keys: the system's own logs, the performance diagnosis, and
// the prefix of a log package's key ("filter_" + package id).
inline constexpr char kFilterTxoKey[] = "filter_txo";
inline constexpr char kFilterPerformanceKey[] = "filter_performance";
inline constexpr char kFilterPrefix[] = "filter_";

// The debug facilities' programs.
inline constexpr char kAdjustKernLevelProgram[] = "/usr/veld/sbin/adjust_kern_level";
inline constexpr char kHibernationDebugProgram[] = "/usr/veld/sbin/veld_hibernation_debug";
inline constexpr char kSystemDumpProgram[] = "/usr/veld/sbin/veld_system_dump";
inline constexpr char kFanDebugProgram[] = "/usr/veld/sbin/veld_fan_debug";

// Prints the device's cloud-service identifier ("-a get -f").
inline constexpr char kCloudServiceAuthProgram[] = "/usr/veld/sbin/veldcloudserviceauth";

// The desktop's strings file of a language (%s: the language code), and
// where in it the performance source's display name stands.
inline constexpr char kUiStringsFileFormat[] = "/usr/veld/veldman/webman/texts/%s/strings";
inline constexpr char kUiStringsSection[] = "rsrcmonitor";
inline constexpr char kPerformanceNameKey[] = "performance";

}  // namespace supportform::service

#endif  // SUPPORTFORM_SERVICE_NAMES_H_
