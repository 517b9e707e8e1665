// Command line of veld-sandbox.
//
//   veld-sandbox [--device DIR]... [--volume N:SIZE]... [--bind DIR]... [--net]
//                -- COMMAND ARGS...
#ifndef VELD_SANDBOX_OPTIONS_H_
#define VELD_SANDBOX_OPTIONS_H_

#include <string>
#include <vector>

namespace sandbox {

struct Volume {
  int number;                // mounted at /volume<number>
  unsigned long long bytes;  // tmpfs size
};

struct Options {
  std::vector<std::string> devices;  // device trees, bottom-most first
  std::vector<Volume> volumes;
  std::vector<std::string> binds;  // host dirs bound read-write at their own path
  bool net = false;                // own network namespace with only loopback
  std::vector<std::string> command;
};

// Fills `out` from argv. On failure returns false with a message in `error`;
// `out` then holds whatever was parsed so far.
bool ParseOptions(int argc, char** argv, Options* out, std::string* error);

// "20M", "64k", "1G", "4096" -> bytes (K, M, G are powers of 1024). False on
// malformed or zero sizes.
bool ParseSize(const std::string& text, unsigned long long* bytes);

// "1:20M" -> volume 1 of 20 MiB.
bool ParseVolume(const std::string& text, Volume* volume);

const char* Usage();

}  // namespace sandbox

#endif  // VELD_SANDBOX_OPTIONS_H_
