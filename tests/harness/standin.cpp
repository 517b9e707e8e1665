// Stand-in programs: a /bin/sh script at the program's real path that
// records every run under its record directory and then does what the test
// asked. The record directory holds what a run does (out, script, status,
// sleep: rewritten by Update) and calls/<n>/ per run, n claimed with mkdir so
// concurrent runs never share a number; "done" marks a complete record.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "harness.h"
#include "internal.h"

namespace veldtest {

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

namespace {

std::string Script(const std::string& recordDir) {
  // -p: dash would otherwise reset the effective ids to the real ones, and
  // the record must show the ids the program was started with.
  return "#!/bin/sh -p\n"
         "# Stand-in written by the test harness; records each run.\n"
         "veldtest_dir=" +
         ShellQuote(recordDir) +
         "\n"
         "veldtest_n=\n"
         "{ read -r veldtest_n < \"$veldtest_dir/last\"; } 2>/dev/null\n"
         "case $veldtest_n in ''|*[!0-9]*) veldtest_n=0 ;; esac\n"
         "veldtest_n=$((veldtest_n + 1))\n"
         "while ! mkdir \"$veldtest_dir/calls/$veldtest_n\" 2>/dev/null; do\n"
         "  [ -d \"$veldtest_dir/calls\" ] || exit 125\n"
         "  veldtest_n=$((veldtest_n + 1))\n"
         "done\n"
         "echo \"$veldtest_n\" > \"$veldtest_dir/last\" 2>/dev/null\n"
         "veldtest_call=\"$veldtest_dir/calls/$veldtest_n\"\n"
         "for veldtest_arg in \"$@\"; do printf '%s\\0' \"$veldtest_arg\"; done"
         " > \"$veldtest_call/args\"\n"
         "while read -r veldtest_key veldtest_real veldtest_eff veldtest_rest; do\n"
         "  case $veldtest_key in\n"
         "    Uid:) veldtest_uid=\"$veldtest_real $veldtest_eff\" ;;\n"
         "    Gid:) veldtest_gid=\"$veldtest_real $veldtest_eff\" ;;\n"
         "  esac\n"
         "done < /proc/$$/status\n"
         "echo \"$veldtest_uid $veldtest_gid\" > \"$veldtest_call/ids\"\n"
         "pwd -P > \"$veldtest_call/cwd\" 2>/dev/null\n"
         ": > \"$veldtest_call/done\"\n"
         ". \"$veldtest_dir/script\"\n"
         "if [ -s \"$veldtest_dir/out\" ]; then cat \"$veldtest_dir/out\"; fi\n"
         "read -r veldtest_sleep < \"$veldtest_dir/sleep\"\n"
         "if [ \"$veldtest_sleep\" != 0 ]; then sleep \"$veldtest_sleep\"; fi\n"
         "read -r veldtest_status < \"$veldtest_dir/status\"\n"
         "exit \"$veldtest_status\"\n";
}

void WriteBehaviour(const std::string& recordDir, const StandinSpec& spec) {
  WriteFile(recordDir + "/out", spec.out);
  WriteFile(recordDir + "/script", spec.script + "\n");
  WriteFile(recordDir + "/status", std::to_string(spec.exitStatus) + "\n");
  char sleep[64];
  snprintf(sleep, sizeof sleep, "%g\n", spec.sleepSeconds > 0 ? spec.sleepSeconds : 0.0);
  WriteFile(recordDir + "/sleep", sleep);
}

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

}  // namespace

std::string internal::StandinRecordDir(const std::string& path) {
  // FNV-1a: stable across processes, so any process can find the records.
  unsigned long long hash = 1469598103934665603ULL;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char name[32];
  snprintf(name, sizeof name, "%016llx", hash);
  return std::string(kStandinRecordRoot) + "/" + name;
}

Standin Standin::Install(const std::string& path, const StandinSpec& spec) {
  Standin standin;
  standin.path_ = path;
  standin.recordDir_ = internal::StandinRecordDir(path);
  internal::EmptyDir(standin.recordDir_);
  WriteFile(standin.recordDir_ + "/path", path);
  WriteBehaviour(standin.recordDir_, spec);
  // Runs under any identity may record.
  internal::EmptyDir(standin.recordDir_ + "/calls", 0777);
  chmod(internal::kStandinRecordRoot, 0755);
  RemoveAll(path);
  WriteFile(path, Script(standin.recordDir_), 0755);
  return standin;
}

std::vector<StandinCall> Standin::Calls() const {
  std::vector<unsigned long> numbers;
  for (const std::string& name : internal::ListDir(recordDir_ + "/calls")) {
    numbers.push_back(strtoul(name.c_str(), nullptr, 10));
  }
  std::sort(numbers.begin(), numbers.end());
  std::vector<StandinCall> calls;
  for (unsigned long number : numbers) {
    std::string dir = recordDir_ + "/calls/" + std::to_string(number);
    if (!Exists(dir + "/done")) continue;  // still recording
    StandinCall call{};
    call.args = SplitNul(ReadFile(dir + "/args"));
    std::istringstream ids(ReadFile(dir + "/ids"));
    ids >> call.ruid >> call.euid >> call.rgid >> call.egid;
    call.cwd = ReadFile(dir + "/cwd");
    if (!call.cwd.empty() && call.cwd.back() == '\n') call.cwd.pop_back();
    calls.push_back(call);
  }
  return calls;
}

void Standin::ClearCalls() const {
  internal::EmptyDir(recordDir_ + "/calls", 0777);
  RemoveAll(recordDir_ + "/last");
}

void Standin::Update(const StandinSpec& spec) const { WriteBehaviour(recordDir_, spec); }

}  // namespace veldtest
