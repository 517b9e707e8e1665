// Masking a bundle's work directory, against sos clean.
//
// Builds a log tree shaped as bench/collect's (1 MiB files, 20 to a folder,
// MEGABYTES in all) whose lines carry what a device's logs do: client
// addresses from a pool of thousands, MAC and IPv6 addresses, e-mail
// addresses, the host name and domain, serial numbers, users and paths
// below /volume1/. Then prints
//   - one core:  the engine (MaskTree with one thread) over the whole tree,
//                in MB/s (goal: at least 100);
//   - all cores: the same tree with THREADS threads (default: one per
//                online processor), in seconds (goal: under 2 s for 200 MB);
//   - the anchor: Debian's sosreport `sos clean --batch --domains
//                example.lan` on the first SOS_MEGABYTES of the tree, cut
//                off after CAP seconds (it is slow), beside the engine's
//                one-core time on the same files and their ratio.
// The load average (/proc/loadavg) is printed before and after: other work
// on the machine shows in the figures.
//
// sosreport is installed into the throwaway device only (apt-get inside the
// sandbox; nothing reaches the host). Run as root:
//   veld-sandbox -- BUILD/bin/mask_bench [MEGABYTES] [SOS_MEGABYTES] [CAP] [THREADS]
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <veld/sys.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_files.h"
#include "mask_tree.h"

namespace {

const char kSource[] = "/root/mask-bench/source";
const char kSosSource[] = "/root/mask-bench/sos-source";
const char kRun[] = "/root/mask-bench/run";
const char kSosConf[] = "/etc/veld/veldsys.conf";

// Processor time of the calling thread (user and system), which the
// machine's load disturbs less than the wall clock.
double ThreadCpu() {
  struct rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

bool Fresh(const char* dir) {
  return VLIBCExecl("/bin/rm", VLIBC_EXEC_QUIET, "-rf", dir, (char*)NULL) == 0;
}

bool CopyTree(const char* from, const char* to) {
  return Fresh(to) && VLIBCExecl("/bin/cp", VLIBC_EXEC_QUIET, "-a", from, to, (char*)NULL) == 0;
}

// An index below `pool`, small ones far more often: a few clients and
// files make most of the lines, as on a real device.
unsigned Skewed(std::mt19937& rng, unsigned pool) {
  double r = std::uniform_real_distribution<double>(0, 1)(rng);
  return static_cast<unsigned>(pool * r * r * r);
}

// One log line: most say nothing personal but the host name; the rest
// carry client addresses, paths, MAC and IPv6 addresses, e-mail addresses
// and serial numbers. Prints about 2 items per 100 bytes.
std::string Line(std::mt19937& rng) {
  char buf[512];
  unsigned minute = rng() % 60, second = rng() % 60;
  unsigned client = Skewed(rng, 4096), device = Skewed(rng, 256);
  unsigned kind = rng() % 20;
  if (kind < 4) {
    snprintf(buf, sizeof(buf),
             "2026-12-23T10:%02u:%02u nas-vx420 nginx: 10.0.%u.%u - jsmith \"GET "
             "/webapi/entry.cgi?api=VELD.Core.SupportForm.Log HTTP/1.1\" 200 %u\n",
             minute, second, client / 256, client % 256, static_cast<unsigned>(rng() % 9000));
  } else if (kind < 6) {
    snprintf(buf, sizeof(buf),
             "2026-12-23T10:%02u:%02u nas-vx420 smbd: user jsmith opened "
             "/volume1/photo/2019/IMG_%04u.JPG from 192.168.1.%u\n",
             minute, second, Skewed(rng, 5000), device);
  } else if (kind < 7) {
    snprintf(buf, sizeof(buf),
             "2026-12-23T10:%02u:%02u nas-vx420 kernel: eth0: neighbour fe80::211:32ff:fe%02x:%x "
             "lladdr 00:11:32:%02x:%02x:%02x\n",
             minute, second, device, device * 7, device, device ^ 0x5a, device * 3 % 256);
  } else if (kind < 8) {
    snprintf(buf, sizeof(buf),
             "2026-12-23T10:%02u:%02u nas-vx420 notify: report for user%u@example.lan sent "
             "by admin@nas-vx420.example.lan\n",
             minute, second, Skewed(rng, 64));
  } else if (kind < 9) {
    snprintf(buf, sizeof(buf),
             "2026-12-23T10:%02u:%02u nas-vx420 smartd: /dev/sd%c Serial Number: WD-WCC4N%06u "
             "temperature 38C, unit 2251VXD07A31\n",
             minute, second, 'a' + static_cast<char>(rng() % 4), static_cast<unsigned>(rng() % 4));
  } else {
    snprintf(buf, sizeof(buf),
             "2026-12-23T10:%02u:%02u nas-vx420 kernel: [%u.%06u] md2: resync done, sda smart "
             "ok, temperature 38C, cpu %u%%\n",
             minute, second, static_cast<unsigned>(rng() % 100000),
             static_cast<unsigned>(rng() % 1000000), static_cast<unsigned>(rng() % 100));
  }
  return buf;
}

bool GenerateTree(const char* root, int megabytes) {
  if (!Fresh(root)) return false;
  std::mt19937 rng(42);
  for (int dir = 0; dir * 20 < megabytes; ++dir) {
    std::string d = std::string(root) + "/svc" + std::to_string(dir);
    if (VELDFSMkdirP(d.c_str(), 0, 1, -1, -1, 0755) < 0) return false;
    for (int f = 0; f < 20 && dir * 20 + f < megabytes; ++f) {
      std::string text;
      text.reserve((1 << 20) + 512);
      while (text.size() < (1u << 20)) text += Line(rng);
      if (!WriteText(d + "/log" + std::to_string(f) + ".log", text)) return false;
    }
  }
  return true;
}

std::vector<veldmask::Term> Terms() {
  using veldmask::ItemKind;
  return {{ItemKind::kHost, "nas-vx420"},      {ItemKind::kDomain, "example.lan"},
          {ItemKind::kSerial, "2251VXD07A31"}, {ItemKind::kUser, "jsmith"},
          {ItemKind::kUser, "admin"},          {ItemKind::kGroup, "staff-eng"}};
}

// Seconds to mask a fresh copy of `source` with `threads` threads; `cpu`
// gets the calling thread's processor time (all of it with one thread).
double MaskCopy(const char* source, unsigned threads, uint64_t& replaced, double& cpu) {
  if (!CopyTree(source, kRun)) {
    fprintf(stderr, "cannot copy %s\n", source);
    exit(1);
  }
  veldmask::TextMasker masker(Terms());
  veldmask::TokenTable tokens;
  veldmask::TreeReport report;
  std::string error;
  double c0 = ThreadCpu(), t0 = Now();
  if (veldmask::MaskTree(kRun, masker, tokens, threads, report, error) < 0) {
    fprintf(stderr, "masking failed: %s\n", error.c_str());
    exit(1);
  }
  double elapsed = Now() - t0;
  cpu = ThreadCpu() - c0;
  replaced = 0;
  for (uint64_t n : report.totals) replaced += n;
  return elapsed;
}

// sos clean on a fresh copy of kSosSource, its runs cut off after `cap`
// seconds by the system library's run limit. False when it was cut off.
bool SosClean(int cap, double& seconds) {
  char limit[64];
  snprintf(limit, sizeof(limit), "exec_timeout=\"%d\"\n", cap);
  if (VELDFSMkdirP("/etc/veld", 0, 1, -1, -1, 0755) < 0 || !WriteText(kSosConf, limit) ||
      !CopyTree(kSosSource, kRun)) {
    fprintf(stderr, "cannot prepare the sos clean run\n");
    exit(1);
  }
  double t0 = Now();
  bool done = VLIBCExecl("/usr/bin/sos", VLIBC_EXEC_QUIET, "clean", "--batch", "--domains",
                         "example.lan", kRun, (char*)NULL) == 0;
  seconds = Now() - t0;
  unlink(kSosConf);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = argc > 1 ? atoi(argv[1]) : 200;
  int sosMegabytes = argc > 2 ? atoi(argv[2]) : 16;
  int cap = argc > 3 ? atoi(argv[3]) : 120;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  unsigned threads = argc > 4 ? static_cast<unsigned>(atoi(argv[4])) : static_cast<unsigned>(cores);
  if (megabytes < 1 || sosMegabytes < 1 || sosMegabytes > megabytes || cap < 1 || threads < 1) {
    fprintf(stderr, "usage: mask_bench [MEGABYTES] [SOS_MEGABYTES<=MEGABYTES] [CAP] [THREADS]\n");
    return 2;
  }
  if (access("/run/veld-sandbox", F_OK) != 0) {
    fprintf(stderr, "mask_bench installs sosreport: run it inside veld-sandbox\n");
    return 2;
  }
  printf("mask_bench: %d MB log tree, %u threads of %ld processors; load %s\n", megabytes, threads,
         cores, LoadAverage().c_str());
  // sos clean takes only a directory that holds sos_logs/, as its own
  // reports do.
  std::string sosLogs = std::string(kSosSource) + "/sos_logs";
  if (!GenerateTree(kSource, megabytes) || !GenerateTree(kSosSource, sosMegabytes) ||
      VELDFSMkdirP(sosLogs.c_str(), 0, 1, -1, -1, 0755) < 0) {
    fprintf(stderr, "cannot generate the log trees\n");
    return 1;
  }

  uint64_t replaced = 0;
  double cpu = 0;
  double one = MaskCopy(kSource, 1, replaced, cpu);
  printf(
      "  one core:  %.3f s, %.1f MB/s (processor time %.3f s: %.1f MB/s), %.0f items "
      "replaced per MB\n",
      one, megabytes / one, cpu, megabytes / cpu, static_cast<double>(replaced) / megabytes);
  printf("             goal >= 100 MB/s: ratio %.2f (by processor time %.2f)\n",
         megabytes / one / 100, megabytes / cpu / 100);
  double all = MaskCopy(kSource, threads, replaced, cpu);
  printf("  %u threads: %.3f s, %.1f MB/s (goal < 2 s for 200 MB: ratio %.2f); load %s\n", threads,
         all, megabytes / all, all / (2.0 * megabytes / 200), LoadAverage().c_str());

  double small = MaskCopy(kSosSource, 1, replaced, cpu);
  setenv("DEBIAN_FRONTEND", "noninteractive", 1);
  if (access("/usr/bin/sos", X_OK) != 0 &&
      VLIBCExecl("/usr/bin/apt-get", VLIBC_EXEC_QUIET, "install", "-y", "-q", "sosreport",
                 (char*)NULL) != 0) {
    fprintf(stderr, "cannot install sosreport in the sandbox (apt-get install sosreport)\n");
    return 1;
  }
  double sos = 0;
  bool finished = SosClean(cap, sos);
  printf("  anchor, %d MB: sos clean %s %.1f s (%s%.2f MB/s); engine on one core %.3f s\n",
         sosMegabytes, finished ? "took" : "cut off after", sos, finished ? "" : "under ",
         sosMegabytes / sos, small);
  printf("  ratio engine/sos clean throughput: %s%.0f; load %s\n", finished ? "" : "over ",
         sos / small, LoadAverage().c_str());
  Fresh("/root/mask-bench");
  return 0;
}
