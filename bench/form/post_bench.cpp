// Posting a big bundle to the support server against its anchor.
//
//   module: PostSupportForm sending a MEGABYTES-sized bundle as part "file"
//           (run in a fresh process of its own, so that its peak memory is
//           its own), with
//   anchor: `curl -F file=@BUNDLE` posting the same file to the same
//           stand-in HTTPS server.
// Each round sends once with each, the two in turns (which one goes first
// alternates), and prints both times and their ratio. The figure to go by is
// the median of the rounds' ratios (goal: at least 0.95): the machine's
// speed swings between runs and within one, and both sends of a round meet
// the same swing. The bench, its server and both senders run on one
// processor (CPU, default: the one it starts on; "all" for no pinning): on
// two, a run falls into a fast or a slow mode by how quickly the processors
// wake each other (one_core.h). Also
// printed: the best and median throughput of each, and the module
// process's peak memory for the big bundle and for a small one (goal:
// independent of the file size). Runs inside the device sandbox, which
// provides throwaway /etc and /root:
//   veld-sandbox -- BUILD/bin/form_post_bench [MEGABYTES] [ROUNDS] [CPU|all]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_files.h"
#include "form/form_names.h"
#include "form/support_client.h"
#include "load_average.h"
#include "one_core.h"
#include "standin_server.h"
#include "test_ca.h"

namespace {

const char kBenchDir[] = "/root/bench-form";
const char kFormKey[] = "BenchF0rmKey#123";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file of `megabytes` MiB of incompressible-looking bytes.
bool MakeBundle(const std::string& path, unsigned megabytes) {
  std::vector<char> chunk(1 << 20);
  unsigned state = 12345;
  for (char& c : chunk) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 16);
  }
  veldtest::FileHolder fp(fopen(path.c_str(), "wb"));
  if (!fp) return false;
  bool ok = true;
  for (unsigned i = 0; i < megabytes && ok; ++i) {
    chunk[0] = static_cast<char>(i);
    ok = fwrite(chunk.data(), 1, chunk.size(), fp.get()) == chunk.size();
  }
  return (fclose(fp.release()) == 0) && ok;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
};

// Runs argv as a child and measures its wall time and peak resident memory.
Run Measure(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Run run;
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof(usage));
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = Now() - start;
  run.peakKiB = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// This process's own peak resident memory (VmHWM of /proc/self/status), KiB.
long OwnPeakKiB() {
  veldtest::FileHolder fp(fopen("/proc/self/status", "r"));
  if (!fp) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), fp.get()))
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  return kib;
}

// Child mode: one module send of `bundle`; its own peak memory goes to
// `peakFile` (ru_maxrss of a forked child would count the parent's pages).
int SendOnce(const std::string& bundle, const std::string& peakFile) {
  Json::Value params(Json::objectValue);
  params["subject"] = "benchmark";
  std::string message;
  int rc = PostSupportForm(params, bundle, {}, message);
  if (!WriteText(peakFile, std::to_string(OwnPeakKiB()))) return 1;
  return rc == 0 ? 0 : 1;
}

// A module send measured: wall time from Measure, peak memory from the child.
Run MeasureModule(const char* self, const std::string& bundle) {
  const std::string peakFile = std::string(kBenchDir) + "/peak";
  Run run = Measure({self, "--send", bundle, peakFile});
  veldtest::FileHolder fp(fopen(peakFile.c_str(), "r"));
  run.peakKiB = -1;
  if (fp && fscanf(fp.get(), "%ld", &run.peakKiB) != 1) run.peakKiB = -1;
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool ReceivedWhole(const veldtest::StandinServer& server, unsigned long long bytes) {
  std::vector<veldtest::RecordedRequest> requests = server.Requests();
  if (requests.empty()) return false;
  const veldtest::RecordedPart* part = requests.back().Part("file");
  return part && part->size == bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--send") == 0) return SendOnce(argv[2], argv[3]);
  unsigned megabytes = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 1024;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  bool pin = argc <= 3 || strcmp(argv[3], "all") != 0;
  if (megabytes == 0 || rounds <= 0 || access("/run/veld-sandbox", F_OK) != 0) {
    fprintf(stderr,
            "usage (inside veld-sandbox): form_post_bench [MEGABYTES] [ROUNDS] [CPU|all]\n");
    return 2;
  }
  // Before the server's threads start: they keep the processor too.
  int cpu = pin ? PinToOneCore(argc > 3 ? atoi(argv[3]) : -1) : -1;
  if (pin && cpu < 0) {
    fprintf(stderr, "form_post_bench: cannot keep to one processor\n");
    return 1;
  }
  std::string loadBefore = LoadAverage();
  veldtest::TestCA ca = veldtest::TestCA::Create();
  veldtest::CertKey cert = ca.Issue();
  veldtest::StandinServer server(cert);
  if (!veldtest::TrustOnlyInSandbox(ca.CertPem()) || !server.Start()) {
    fprintf(stderr, "form_post_bench: cannot start the stand-in server\n");
    return 1;
  }
  std::string bundleDir = std::string(kBenchDir) + "/SupportFormUpload1";
  std::string big = bundleDir + "/debug.dat";
  std::string small = std::string(kBenchDir) + "/small/debug.dat";
  std::string url = server.BaseUrl() + supportform::form::kSupportCreatePath;
  if (!Measure({"/bin/mkdir", "-p", "/etc/veld", bundleDir, std::string(kBenchDir) + "/small"})
           .ok ||
      !WriteText("/etc/veld/account.conf", "base_url=\"" + server.BaseUrl() + "\"\n") ||
      !WriteText(supportform::kModuleSettingsFile,
                 std::string("form_key=\"") + kFormKey + "\"\n") ||
      !MakeBundle(big, megabytes) || !MakeBundle(small, 16)) {
    fprintf(stderr, "form_post_bench: cannot prepare the device\n");
    return 1;
  }
  const unsigned long long bytes = static_cast<unsigned long long>(megabytes) << 20;
  std::string self = "/proc/self/exe";
  char selfPath[4096] = {0};
  if (readlink(self.c_str(), selfPath, sizeof(selfPath) - 1) < 0) return 1;

  const double mb = static_cast<double>(bytes) / (1 << 20);
  Run bestModule, bestAnchor;
  std::vector<double> moduleSpeeds, anchorSpeeds, ratios;
  for (int r = 0; r < rounds; ++r) {
    Run module, anchor;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (r % 2 == 0)) {
        module = MeasureModule(selfPath, big);
        if (!module.ok || !ReceivedWhole(server, bytes)) {
          fprintf(stderr, "form_post_bench: module send failed\n");
          return 1;
        }
      } else {
        anchor = Measure({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-F", "file=@" + big, url});
        if (!anchor.ok || !ReceivedWhole(server, bytes)) {
          fprintf(stderr, "form_post_bench: curl send failed\n");
          return 1;
        }
      }
      server.ClearRequests();
    }
    printf("round %d (%s first): module %.3f s, anchor %.3f s, ratio %.3f\n", r + 1,
           r % 2 == 0 ? "module" : "anchor", module.seconds, anchor.seconds,
           anchor.seconds / module.seconds);
    moduleSpeeds.push_back(mb / module.seconds);
    anchorSpeeds.push_back(mb / anchor.seconds);
    ratios.push_back(anchor.seconds / module.seconds);
    if (r == 0 || module.seconds < bestModule.seconds) bestModule = module;
    if (r == 0 || anchor.seconds < bestAnchor.seconds) bestAnchor = anchor;
  }
  Run smallRun = MeasureModule(selfPath, small);
  printf("bundle %u MiB, %d rounds, %s\n", megabytes, rounds,
         pin ? ("all on processor " + std::to_string(cpu)).c_str() : "on any processor");
  printf("load average before %s, after %s\n", loadBefore.c_str(), LoadAverage().c_str());
  printf("module: best %.1f MiB/s, median %.1f MiB/s\n", mb / bestModule.seconds,
         Median(moduleSpeeds));
  printf("anchor (curl -F): best %.1f MiB/s, median %.1f MiB/s\n", mb / bestAnchor.seconds,
         Median(anchorSpeeds));
  printf("throughput ratio module/anchor: median of rounds %.3f, of the best %.3f (goal >= 0.95)\n",
         Median(ratios), bestAnchor.seconds / bestModule.seconds);
  printf("module peak RSS: %.1f MiB at 16 MiB, %.1f MiB at %u MiB (goal: independent of size)\n",
         smallRun.peakKiB / 1024.0, bestModule.peakKiB / 1024.0, megabytes);
  return Measure({"/bin/rm", "-rf", kBenchDir}).ok ? 0 : 1;
}
