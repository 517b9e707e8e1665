// The machine's load average, printed beside benchmark times: other work on
// the machine shows in them.
#ifndef VELD_BENCH_LOAD_AVERAGE_H_
#define VELD_BENCH_LOAD_AVERAGE_H_

#include <stdio.h>

#include <string>

#include "file_holder.h"

// The first three fields of /proc/loadavg ("" when unreadable).
inline std::string LoadAverage() {
  char line[128] = "";
  veldtest::FileHolder fp(fopen("/proc/loadavg", "r"));
  if (fp && fgets(line, sizeof(line), fp.get()) == nullptr) line[0] = '\0';
  std::string text(line);
  size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return text.substr(0, third);
}

#endif  // VELD_BENCH_LOAD_AVERAGE_H_
