// Masking a bundle's work directory, against sos clean.
//
// Builds a log tree shaped as bench/collect's (1 MiB files, 20 to a folder,
// MEGABYTES in all) whose lines carry what a device's logs do: client
// addresses from a pool of thousands, MAC and IPv6 addresses, e-mail
// addresses, the host name and domain, serial numbers, users and paths
// below /volume1/. Then prints
//   - one thread: the engine (MaskTree with one thread) over the whole tree,
//                 in MB/s (goal: at least 250), and its peak resident size;
//   - all cores:  the same tree with THREADS threads (default: one per
//                 online processor), the speed-up over one thread (goal: at
//                 least 0.6 x THREADS), the peak resident size, and whether
//                 the masked tree and mapping are byte for byte those of
//                 one thread (and of two);
//   - big files:  one BIG_MEGABYTES log (default 2048) and one gzip of
//                 GZ_MEGABYTES of text (default 1024), each masked alone on
//                 all threads: time and peak resident size (goal: under
//                 64 MiB beyond the token table);
//   - the anchor: Debian's sosreport `sos clean --batch --domains
//                 example.lan` on the first SOS_MEGABYTES of the tree, cut
//                 off after CAP seconds (it is slow), beside the engine's
//                 one-thread time on the same files and their ratio.
// Each masking runs in a child process, whose peak resident size (VmHWM)
// is read at its end. Everything is written below the sandbox's /tmp (a
// tmpfs, as a bundle's volume is there). The load average is printed with the figures: other
// work on the machine shows in them.
//
// sosreport is installed on the machine by scripts/install-deps (the
// sandbox sees the machine's /usr); without it the anchor is skipped. Run
// as root:
//   veld-sandbox -- BUILD/bin/mask_bench [MEGABYTES] [SOS_MEGABYTES] [CAP] [THREADS]
//                                        [BIG_MEGABYTES] [GZ_MEGABYTES]
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/os/file_io.h>
#include <veld/sys.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_files.h"
#include "child_result.h"
#include "file_holder.h"
#include "load_average.h"
#include "mask_report.h"
#include "mask_tree.h"

namespace {

const char kSource[] = "/tmp/mask-bench/source";
const char kSosSource[] = "/tmp/mask-bench/sos-source";
const char kRun[] = "/tmp/mask-bench/run";
const char kBig[] = "/tmp/mask-bench/big";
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

// One masking, run in a child process.
struct MaskRun {
  double seconds = 0;
  double cpu = 0;  // the masking thread's processor time (all of it with one thread)
  uint64_t replaced = 0;
  uint64_t distinct = 0;  // items in the token table
  long startKiB = 0;      // resident size when the masking began
  long peakKiB = 0;       // peak resident size (VmHWM) at its end
  uint64_t digest = 0;    // of the masked files, their masked names and the mapping
};

long StatusKiB(const char* field) {
  veldtest::FileHolder fp(fopen("/proc/self/status", "r"));
  char line[256], format[64];
  snprintf(format, sizeof(format), "%s: %%ld kB", field);
  long kib = -1;
  while (fp && fgets(line, sizeof(line), fp.get())) {
    if (sscanf(line, format, &kib) == 1) break;
  }
  return kib;
}

// FNV-1a over `text`, continued from `hash`.
uint64_t Digest(const std::string& text, uint64_t hash) {
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Masks `dir` in place with `threads` threads in a child process.
MaskRun MaskInChild(const char* dir, unsigned threads) {
  return InChild<MaskRun>("masking", [&] {
    MaskRun run;
    run.startKiB = StatusKiB("VmRSS");
    veldmask::TextMasker masker(Terms());
    veldmask::TokenTable tokens;
    veldmask::TreeReport report;
    std::string error;
    double c0 = ThreadCpu(), t0 = Now();
    if (veldmask::MaskTree(dir, masker, tokens, threads, report, error) < 0) {
      fprintf(stderr, "masking failed: %s\n", error.c_str());
      _exit(1);
    }
    run.seconds = Now() - t0;
    run.cpu = ThreadCpu() - c0;
    run.peakKiB = StatusKiB("VmHWM");
    for (uint64_t n : report.totals) run.replaced += n;
    run.distinct = tokens.size();
    uint64_t hash = 14695981039346656037ull;
    for (const veldmask::FileReport& file : report.files) {
      std::string text;
      // A file that cannot be read counts as empty: the digest then differs.
      veldos::ReadFile((std::string(dir) + "/" + file.path).c_str(), &text, size_t(1) << 34)
          .IgnoreError();
      hash = Digest(text, Digest(file.maskedPath, hash));
    }
    run.digest = Digest(veldmask::JsonText(veldmask::MappingJson(tokens, {})), hash);
    return run;
  });
}

// Masks a fresh copy of `source` with `threads` threads.
MaskRun MaskCopy(const char* source, unsigned threads) {
  if (!CopyTree(source, kRun)) {
    fprintf(stderr, "cannot copy %s\n", source);
    exit(1);
  }
  return MaskInChild(kRun, threads);
}

double Mib(long kib) { return kib / 1024.0; }

// One file of about `megabytes` of log lines at `path`, written piece by
// piece; packed by the real gzip when `packed`.
bool GenerateBigFile(const std::string& path, int megabytes, bool packed) {
  std::mt19937 rng(7);
  std::string text;
  std::string plain = packed ? path.substr(0, path.size() - 3) : path;
  veldtest::FileHolder fp(fopen(plain.c_str(), "w"));
  if (!fp) return false;
  for (int mb = 0; mb < megabytes; ++mb) {
    text.clear();
    while (text.size() < (1u << 20)) text += Line(rng);
    if (fwrite(text.data(), 1, text.size(), fp.get()) != text.size()) return false;
  }
  if (fclose(fp.release()) != 0) return false;
  return !packed ||
         VLIBCExecl("/bin/gzip", VLIBC_EXEC_QUIET, "-1", "-f", plain.c_str(), (char*)NULL) == 0;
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
  int bigMegabytes = argc > 5 ? atoi(argv[5]) : 2048;
  int gzMegabytes = argc > 6 ? atoi(argv[6]) : 1024;
  if (megabytes < 1 || sosMegabytes < 1 || sosMegabytes > megabytes || cap < 1 || threads < 1 ||
      bigMegabytes < 0 || gzMegabytes < 0) {
    fprintf(stderr,
            "usage: mask_bench [MEGABYTES] [SOS_MEGABYTES<=MEGABYTES] [CAP] [THREADS] "
            "[BIG_MEGABYTES] [GZ_MEGABYTES]\n");
    return 2;
  }
  if (access("/run/veld-sandbox", F_OK) != 0) {
    fprintf(stderr, "mask_bench writes below /tmp: run it inside veld-sandbox\n");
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

  MaskRun one = MaskCopy(kSource, 1);
  printf(
      "  one thread:  %.3f s, %.1f MB/s (processor time %.3f s: %.1f MB/s), %.0f items "
      "replaced per MB, %llu distinct; peak resident %.1f MiB\n",
      one.seconds, megabytes / one.seconds, one.cpu, megabytes / one.cpu,
      static_cast<double>(one.replaced) / megabytes, static_cast<unsigned long long>(one.distinct),
      Mib(one.peakKiB));
  printf("               goal >= 250 MB/s: ratio %.2f (by processor time %.2f)\n",
         megabytes / one.seconds / 250, megabytes / one.cpu / 250);
  MaskRun two = MaskCopy(kSource, 2);
  MaskRun all = MaskCopy(kSource, threads);
  double speedup = one.seconds / all.seconds;
  printf(
      "  %u threads: %.3f s, %.1f MB/s, speed-up %.2f (goal >= %.1f: ratio %.2f); peak "
      "resident %.1f MiB; load %s\n",
      threads, all.seconds, megabytes / all.seconds, speedup, 0.6 * threads,
      speedup / (0.6 * threads), Mib(all.peakKiB), LoadAverage().c_str());
  // The digest tells one build's masked tree from another's.
  printf("  masked bytes and mapping the same on 1, 2 and %u threads: %s (digest %016llx)\n",
         threads, one.digest == two.digest && one.digest == all.digest ? "yes" : "NO",
         static_cast<unsigned long long>(one.digest));

  const struct {
    const char* name;
    int megabytes;
    bool packed;
  } bigFiles[] = {{"log", bigMegabytes, false}, {"log.gz", gzMegabytes, true}};
  for (const auto& big : bigFiles) {
    if (big.megabytes == 0) continue;
    std::string path = std::string(kBig) + "/messages." + big.name;
    if (!Fresh(kBig) || VELDFSMkdirP(kBig, 0, 1, -1, -1, 0755) < 0 ||
        !GenerateBigFile(path, big.megabytes, big.packed)) {
      fprintf(stderr, "cannot generate %s\n", path.c_str());
      return 1;
    }
    MaskRun run = MaskInChild(kBig, threads);
    printf(
        "  one %d MB %s: %.2f s, %.1f MB/s of text; peak resident %.1f MiB (%.1f at start, "
        "%llu distinct items; goal < 64 MiB beyond the table)\n",
        big.megabytes, big.packed ? "gzip" : "log", run.seconds, big.megabytes / run.seconds,
        Mib(run.peakKiB), Mib(run.startKiB), static_cast<unsigned long long>(run.distinct));
  }
  Fresh(kBig);

  MaskRun small = MaskCopy(kSosSource, 1);
  if (access("/usr/bin/sos", X_OK) != 0) {
    printf("  anchor: sos clean is not installed (scripts/install-deps installs sosreport)\n");
    Fresh("/tmp/mask-bench");
    return 0;
  }
  double sos = 0;
  bool finished = SosClean(cap, sos);
  printf("  anchor, %d MB: sos clean %s %.1f s (%s%.2f MB/s); engine on one thread %.3f s\n",
         sosMegabytes, finished ? "took" : "cut off after", sos, finished ? "" : "under ",
         sosMegabytes / sos, small.seconds);
  printf("  ratio engine/sos clean throughput: %s%.0f; load %s\n", finished ? "" : "over ",
         sos / small.seconds, LoadAverage().c_str());
  Fresh("/tmp/mask-bench");
  return 0;
}
