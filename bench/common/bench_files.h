// Files the benchmarks read and write: one stdio owner (the tests' own
// veldtest::FileHolder), one writer of a whole small file, and the host's
// API token.
#ifndef VELD_BENCH_BENCH_FILES_H_
#define VELD_BENCH_BENCH_FILES_H_

#include <stdio.h>

#include <string>

#include "file_holder.h"

// Writes `text` as the whole of `path`; false when opening, writing or
// closing fails.
inline bool WriteText(const std::string& path, const std::string& text) {
  veldtest::FileHolder fp(fopen(path.c_str(), "w"));
  if (!fp) return false;
  bool ok = fwrite(text.data(), 1, text.size(), fp.get()) == text.size();
  return fclose(fp.release()) == 0 && ok;
}

// The API token veld-webapid keeps in its state folder `stateDir` (what
// scripts send as "Authorization: Bearer TOKEN"); "" when unreadable.
inline std::string HostToken(const std::string& stateDir) {
  veldtest::FileHolder fp(fopen((stateDir + "/token").c_str(), "r"));
  char text[128] = {0};
  if (!fp || fscanf(fp.get(), "%127s", text) != 1) return "";
  return text;
}

#endif  // VELD_BENCH_BENCH_FILES_H_
