#include "log/archives/archive_name.h"

#include <limits.h>
#include <string.h>

#include "log/archives/log_names.h"

namespace supportform::logs {
namespace {

// Advances `p` past `prefix` when the text starts with it.
bool Skip(const char*& p, const char* prefix) {
  size_t n = strlen(prefix);
  if (strncmp(p, prefix, n) != 0) return false;
  p += n;
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Advances `p` past a volume number: plain decimal that fits an int.
bool SkipVolumeNumber(const char*& p) {
  if (!IsDigit(*p) || (p[0] == '0' && IsDigit(p[1]))) return false;
  long long value = 0;
  while (IsDigit(*p)) {
    value = value * 10 + (*p++ - '0');
    if (value > INT_MAX) return false;
  }
  return true;
}

// Advances `p` past a temporary base.
bool SkipBase(const char*& p) {
  const char* start = p;
  if ((Skip(p, kFallbackBaseRoot) || Skip(p, kFallbackBaseTmp)) && Skip(p, kBaseDirSuffix)) {
    return true;
  }
  p = start;
  return Skip(p, kVolumePrefix) && SkipVolumeNumber(p) && Skip(p, kBaseDirSuffix);
}

}  // namespace

bool IsServableArchive(const std::string& resolved) {
  if (resolved.find('\0') != std::string::npos) return false;
  const char* p = resolved.c_str();
  if (!SkipBase(p) || !Skip(p, "/") || !Skip(p, kArchiveStem) || !IsDigit(*p)) return false;
  while (IsDigit(*p)) ++p;
  return strcmp(p, kArchiveSuffix) == 0;
}

}  // namespace supportform::logs
