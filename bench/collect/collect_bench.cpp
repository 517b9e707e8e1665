// Collect end to end against its anchor.
//
// Builds a log tree of at least 200 MB, installs a system log collector that
// copies it into the directory it is given, and compares
//   module: Log collect started through the polling service and followed
//           with status until the archive is reported, with
//   anchor: the same collector run by hand plus the bare zip command (the
//           device's /usr/bin/zip with the same options) on the same tree.
// Prints both times and their ratio for each round, then the medians and the
// median of the rounds' ratios (goal: at most 1.05). It also times the
// old path, the same collector plus Debian's Info-ZIP (kept aside by the
// sandbox, with "-q -9 -r -y", the nearest options it accepts), and prints
// how many times faster collect is (goal: at least 6 on 15 cores). Runs
// inside the device sandbox, which provides /usr/bin/zip, Info-ZIP and
// throwaway /root and /usr:
//   veld-sandbox -- BUILD/bin/collect_bench [MEGABYTES] [ROUNDS]
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/sys.h>
#include <veld/webapi.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "load_average.h"
#include "module/SupportForm.h"

namespace {

const char kTree[] = "/root/bench-logs";
const char kCollector[] = "/usr/veld/bin/log_collector.sh";
const char kAnchorWork[] = "/root/bench-anchor/work";
const char kAnchorZip[] = "/root/bench-anchor/work.zip";
const char kInfoZip[] = "/run/veld-sandbox-aside/info-zip";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool WriteTextWithMode(const std::string& path, const std::string& text, mode_t mode) {
  return WriteText(path, text) && chmod(path.c_str(), mode) == 0;
}

// Log-like text (compresses roughly as real logs do): 1 MiB per file.
bool GenerateTree(int megabytes) {
  if (VLIBCExecl("/bin/rm", VLIBC_EXEC_QUIET, "-rf", kTree, (char*)NULL) != 0) return false;
  std::mt19937 rng(42);
  const char* words[] = {"kernel:", "eth0", "link",    "up", "md2:",        "resync",
                         "done",    "sda",  "smart",   "ok", "temperature", "38C",
                         "nginx",   "GET",  "/webapi", "200"};
  for (int dir = 0; dir * 20 < megabytes; ++dir) {
    std::string d = std::string(kTree) + "/svc" + std::to_string(dir);
    if (VELDFSMkdirP(d.c_str(), 0, 1, -1, -1, 0755) < 0) return false;
    for (int f = 0; f < 20 && dir * 20 + f < megabytes; ++f) {
      std::string text;
      text.reserve(1 << 20);
      while (text.size() < (1u << 20)) {
        char head[64];
        unsigned day = rng() % 28 + 1, hour = rng() % 24, minute = rng() % 60, second = rng() % 60;
        snprintf(head, sizeof(head), "2024-05-%02u %02u:%02u:%02u host ", day, hour, minute,
                 second);
        text += head;
        for (int w = 0; w < 8; ++w) {
          text += words[rng() % 16];
          text += ' ';
        }
        text += std::to_string(rng()) + "\n";
      }
      if (!WriteTextWithMode(d + "/log" + std::to_string(f) + ".log", text, 0644)) return false;
    }
  }
  return true;
}

double RunCollect() {
  VELD::APIResponse start;
  VELD::APIRequest request(Json::Value(Json::objectValue), VELD::RequestContext{});
  double t0 = Now();
  SupportFormCollectLog(&request, &start);
  std::string taskId = start.GetData()["task_id"].asString();
  Json::Value params(Json::objectValue);
  params["task_id"] = taskId;
  VELD::APIRequest statusRequest(params, VELD::RequestContext());
  for (;;) {
    VELD::APIResponse status;
    SupportFormCollectLogStatus(&statusRequest, &status);
    if (!status.IsSuccess()) {
      fprintf(stderr, "collect failed: %s\n", status.ToJson().toStyledString().c_str());
      exit(1);
    }
    if (status.GetData()["finished"].asBool()) {
      double elapsed = Now() - t0;
      unlink(status.GetData()["path"].asString().c_str());
      return elapsed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The collector by hand, then the device's zip (or Info-ZIP, the old path)
// on the work directory.
double RunAnchor(bool infoZip) {
  VLIBCExecl("/bin/rm", VLIBC_EXEC_QUIET, "-rf", "/root/bench-anchor", (char*)NULL);
  VELDFSMkdirP(kAnchorWork, 0, 1, -1, -1, 0700);
  std::string txo = std::string(kAnchorWork) + "/txo";
  double t0 = Now();
  bool ok = VLIBCExec(kCollector, txo.c_str(), NULL, NULL, NULL) == 0 && chdir(kAnchorWork) == 0;
  if (ok && infoZip) {
    ok = VLIBCExecl(kInfoZip, VLIBC_EXEC_KEEP, "-q", "-9", "-r", "-y", kAnchorZip, "./",
                    (char*)NULL) == 0;
  } else if (ok) {
    ok = VLIBCExecl("/usr/bin/zip", VLIBC_EXEC_KEEP, "-q", "-9", "-UN=UTF8", "-E", "-yf", "-r",
                    kAnchorZip, "./", (char*)NULL) == 0;
  }
  if (!ok) {
    fprintf(stderr, "anchor run failed\n");
    exit(1);
  }
  double elapsed = Now() - t0;
  if (chdir("/") != 0) exit(1);
  VLIBCExecl("/bin/rm", VLIBC_EXEC_QUIET, "-rf", "/root/bench-anchor", (char*)NULL);
  return elapsed;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = argc > 1 ? atoi(argv[1]) : 200;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  if (megabytes < 1 || rounds < 1) {
    fprintf(stderr, "usage: collect_bench [MEGABYTES>=1] [ROUNDS>=1]\n");
    return 2;
  }
  VELD::SetStateDir("/root/bench-state");
  if (!GenerateTree(megabytes)) {
    fprintf(stderr, "cannot generate the log tree under %s\n", kTree);
    return 1;
  }
  std::string script = std::string("#!/bin/sh\nmkdir -p \"$1\" && cp -r ") + kTree + "/. \"$1\"\n";
  if (VELDFSMkdirP("/usr/veld/bin", 0, 1, -1, -1, 0755) < 0 ||
      !WriteTextWithMode(kCollector, script, 0755)) {
    fprintf(stderr, "cannot install %s\n", kCollector);
    return 1;
  }
  std::string loadBefore = LoadAverage();
  // The anchor and the collect of a round run one after the other (which
  // goes first alternates), so both meet the machine as it is then; the
  // median of the rounds' ratios is the figure to go by.
  std::vector<double> module, anchor, oldPath, ratios;
  for (int i = 0; i < rounds; ++i) {
    bool anchorFirst = i % 2 == 0;
    if (anchorFirst) anchor.push_back(RunAnchor(false));
    module.push_back(RunCollect());
    if (!anchorFirst) anchor.push_back(RunAnchor(false));
    ratios.push_back(module.back() / anchor.back());
    printf("  round %d (%s first): anchor %.3f s, collect %.3f s, ratio %.3f\n", i + 1,
           anchorFirst ? "anchor" : "collect", anchor.back(), module.back(), ratios.back());
    oldPath.push_back(RunAnchor(true));
  }
  double m = Median(module), a = Median(anchor), o = Median(oldPath);
  printf("collect_bench: %d MB log tree, %d rounds (medians), %ld online cores\n", megabytes,
         rounds, sysconf(_SC_NPROCESSORS_ONLN));
  printf("  load average before %s, after %s\n", loadBefore.c_str(), LoadAverage().c_str());
  printf("  anchor (collector + bare zip): %.3f s\n", a);
  printf("  collect end to end:            %.3f s\n", m);
  printf("  ratio collect/anchor: median of rounds %.3f, of the medians %.3f (goal <= 1.05)\n",
         Median(ratios), m / a);
  printf("  old path (collector + Info-ZIP): %.3f s, collect %.2f times faster (goal >= 6)\n", o,
         o / m);
  VLIBCExecl("/bin/rm", VLIBC_EXEC_QUIET, "-rf", kTree, (char*)NULL);
  return 0;
}
