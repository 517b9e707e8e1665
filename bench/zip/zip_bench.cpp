// veld-zip against its anchor, Debian's Info-ZIP zip, packing the same
// log-like tree at -9 (Info-ZIP gets "-q -9 -r -y", the nearest options it
// accepts; veld-zip the device's own "-q -9 -UN=UTF8 -E -yf -r"):
//   - Info-ZIP, veld-zip on one thread (zip_threads=1) and veld-zip on all
//     online cores: times, speed-ups against Info-ZIP (goals: one thread at
//     least 1.0, as fast as the single-threaded zip it replaces; all cores
//     at least 0.6 x N on N cores, 9 on 15) and sizes (goal: within 1 % of
//     Info-ZIP's);
//   - for reference, when Debian's pigz is installed, pigz -9 on all cores
//     on the same tree as one tar stream (the machine's load hits both);
//   - the peak resident size (VmHWM) of veld-zip on all cores for the tree
//     and for one file of BIG_MEGABYTES (goal: bounded, about the same for
//     both);
//   - a tree of SMALL_FILES log files of 0.2 to 5 KB (default 20000, about
//     52 MB), as a bundle of many small logs is: Info-ZIP, veld-zip on all
//     cores and "tar c | pigz -9" side by side (goals: veld-zip at least 4
//     times Info-ZIP's speed and faster than the pipe).
// Runs inside the device sandbox, which keeps Info-ZIP aside and whose
// /etc/veld/veldsys.conf and /tmp are throwaway:
//   veld-sandbox -- BUILD/bin/zip_bench [MEGABYTES] [BIG_MEGABYTES] [ROUNDS] [SMALL_FILES]
// (defaults 200, 1024, 1, 20000; each time is the median of ROUNDS runs).
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench_files.h"
#include "load_average.h"

namespace {

const std::string kBase = "/tmp/zip-bench";
const char kDeviceZip[] = "/usr/bin/zip";
const char kInfoZip[] = "/run/veld-sandbox-aside/info-zip";
const char kSysConf[] = "/etc/veld/veldsys.conf";
const char kPigz[] = "/usr/bin/pigz";

struct RunResult {
  int status = -1;
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time of the child and its threads
  long peakKiB = 0;       // the child's VmHWM
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

RunResult Run(const std::vector<std::string>& args, const std::string& cwd) {
  RunResult result;
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.peakKiB = usage.ru_maxrss;
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  result.seconds = Now() - start;
  return result;
}

// About `bytes` of log lines.
std::string LogText(std::mt19937* rng, size_t bytes) {
  const char* words[] = {"kernel:", "eth0", "link",    "up", "md2:",        "resync",
                         "done",    "sda",  "smart",   "ok", "temperature", "38C",
                         "nginx",   "GET",  "/webapi", "200"};
  std::string text;
  text.reserve(bytes + 256);
  while (text.size() < bytes) {
    text += "Dec 22 12:00:" + std::to_string((*rng)() % 60) + " host";
    for (int w = 0; w < 8; ++w) text += std::string(" ") + words[(*rng)() % 16];
    text += "\n";
  }
  return text;
}

bool MakeTree(int megabytes) {
  std::mt19937 rng(7);
  for (int f = 0; f < megabytes; ++f) {
    std::string dir = kBase + "/src/txo/d" + std::to_string(f / 10);
    if (Run({"/bin/mkdir", "-p", dir}, "/").status != 0 ||
        !WriteText(dir + "/log" + std::to_string(f), LogText(&rng, 1u << 20))) {
      return false;
    }
  }
  return true;
}

bool MakeBigFile(int megabytes) {
  std::mt19937 rng(11);
  std::string dir = kBase + "/big";
  if (Run({"/bin/mkdir", "-p", dir}, "/").status != 0) return false;
  veldtest::FileHolder fp(fopen((dir + "/messages").c_str(), "w"));
  if (!fp) return false;
  // 16 MiB of distinct text, repeated with a changing first line so that it
  // compresses like a long log.
  std::string block = LogText(&rng, 16u << 20);
  bool ok = true;
  for (int i = 0; ok && i < megabytes / 16; ++i) {
    std::string head = "block " + std::to_string(i) + "\n";
    ok = fwrite(head.data(), 1, head.size(), fp.get()) == head.size() &&
         fwrite(block.data(), 1, block.size(), fp.get()) == block.size();
  }
  return fclose(fp.release()) == 0 && ok;
}

// `count` log files of 200 to 5000 bytes, 100 to a folder; their bytes in
// all in *bytes.
bool MakeSmallTree(const std::string& root, int count, long long* bytes) {
  std::mt19937 rng(13);
  *bytes = 0;
  for (int f = 0; f < count; ++f) {
    std::string dir = root + "/var/log/d" + std::to_string(f / 100);
    if (f % 100 == 0 && Run({"/bin/mkdir", "-p", dir}, "/").status != 0) return false;
    size_t size = 200 + rng() % 4801;
    std::string text = LogText(&rng, size);
    text.resize(size);
    *bytes += static_cast<long long>(size);
    if (!WriteText(dir + "/log" + std::to_string(f) + ".txt", text)) return false;
  }
  return true;
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// zip_threads for the device's zip (0: the default, all online cores).
void SetThreads(int threads) {
  Run({"/bin/mkdir", "-p", "/etc/veld"}, "/");
  if (threads == 0) {
    unlink(kSysConf);
  } else {
    WriteText(kSysConf, "zip_threads=\"" + std::to_string(threads) + "\"\n");
  }
}

// The median of `rounds` runs (the archive removed before each); exits on
// a failed run.
RunResult Measure(const std::vector<std::string>& args, const std::string& archive,
                  const std::string& cwd, int rounds) {
  std::vector<RunResult> runs;
  for (int i = 0; i < rounds; ++i) {
    unlink(archive.c_str());
    runs.push_back(Run(args, cwd));
    if (runs.back().status != 0) {
      fprintf(stderr, "zip_bench: %s failed with %d\n", args[0].c_str(), runs.back().status);
      exit(1);
    }
  }
  std::sort(runs.begin(), runs.end(),
            [](const RunResult& a, const RunResult& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

std::vector<std::string> DeviceZipArgs(const std::string& archive) {
  return {kDeviceZip, "-q", "-9", "-UN=UTF8", "-E", "-yf", "-r", archive, "./"};
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = argc > 1 ? atoi(argv[1]) : 200;
  int bigMegabytes = argc > 2 ? atoi(argv[2]) : 1024;
  int rounds = argc > 3 ? atoi(argv[3]) : 1;
  int smallFiles = argc > 4 ? atoi(argv[4]) : 20000;
  if (megabytes < 1 || bigMegabytes < 16 || rounds < 1 || smallFiles < 1) {
    fprintf(stderr,
            "usage: zip_bench [MEGABYTES>=1] [BIG_MEGABYTES>=16] [ROUNDS>=1] [SMALL_FILES>=1]\n");
    return 2;
  }
  if (access(kInfoZip, X_OK) != 0) {
    fprintf(stderr, "zip_bench: no Info-ZIP at %s (run inside veld-sandbox)\n", kInfoZip);
    return 2;
  }
  Run({"/bin/rm", "-rf", kBase}, "/");
  const std::string small = kBase + "/small";
  long long smallBytes = 0;
  if (!MakeTree(megabytes) || !MakeBigFile(bigMegabytes) ||
      !MakeSmallTree(small, smallFiles, &smallBytes)) {
    fprintf(stderr, "zip_bench: cannot write the trees below %s\n", kBase.c_str());
    return 1;
  }
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const std::string src = kBase + "/src", big = kBase + "/big";
  const std::string anchorZip = kBase + "/infozip.zip", oneZip = kBase + "/one.zip",
                    allZip = kBase + "/all.zip", bigZip = kBase + "/big.zip";

  std::string loadBefore = LoadAverage();
  RunResult anchor =
      Measure({kInfoZip, "-q", "-9", "-r", "-y", anchorZip, "./"}, anchorZip, src, rounds);
  SetThreads(1);
  RunResult one = Measure(DeviceZipArgs(oneZip), oneZip, src, rounds);
  SetThreads(0);
  RunResult all = Measure(DeviceZipArgs(allZip), allZip, src, rounds);
  RunResult bigAll = Measure(DeviceZipArgs(bigZip), bigZip, big, rounds);
  // pigz on the same tree as one tar stream, when installed: what parallel
  // deflate reaches on this machine at this load.
  RunResult pigz;
  const std::string tarFile = kBase + "/tree.tar";
  bool havePigz = access(kPigz, X_OK) == 0 &&
                  Run({"/bin/tar", "-cf", tarFile, "-C", src, "."}, "/").status == 0;
  if (havePigz) {
    pigz = Measure({kPigz, "-9", "-k", "-f", tarFile}, tarFile + ".gz", "/", rounds);
  }

  // The small-file tree: Info-ZIP, veld-zip on all cores and tar piped to
  // pigz, one after another at the same load.
  const std::string smallAnchorZip = kBase + "/small-infozip.zip",
                    smallZip = kBase + "/small-all.zip", smallTgz = kBase + "/small.tar.gz";
  std::string smallLoad = LoadAverage();
  RunResult smallAnchor = Measure({kInfoZip, "-q", "-9", "-r", "-y", smallAnchorZip, "./"},
                                  smallAnchorZip, small, rounds);
  RunResult smallAll = Measure(DeviceZipArgs(smallZip), smallZip, small, rounds);
  RunResult smallPipe;
  if (access(kPigz, X_OK) == 0) {
    smallPipe =
        Measure({"/bin/sh", "-c", "/bin/tar -cf - . | " + std::string(kPigz) + " -9 > " + smallTgz},
                smallTgz, small, rounds);
  }

  double allGoal = cores >= 15 ? 9.0 : 0.6 * static_cast<double>(cores);
  printf("zip_bench: %d MiB log tree at -9, %ld online cores, median of %d\n", megabytes, cores,
         rounds);
  printf("  load average before %s, after %s\n", loadBefore.c_str(), LoadAverage().c_str());
  printf("  Info-ZIP:            %7.2f s (cpu %6.2f s)  %lld bytes\n", anchor.seconds,
         anchor.cpuSeconds, SizeOf(anchorZip));
  printf("  veld-zip 1 thread:   %7.2f s (cpu %6.2f s)  %lld bytes  speed-up %.2f (goal >= 1.0)\n",
         one.seconds, one.cpuSeconds, SizeOf(oneZip), anchor.seconds / one.seconds);
  printf("  veld-zip all cores:  %7.2f s (cpu %6.2f s)  %lld bytes  speed-up %.2f (goal >= %.1f)\n",
         all.seconds, all.cpuSeconds, SizeOf(allZip), anchor.seconds / all.seconds, allGoal);
  printf("  size veld-zip/Info-ZIP: %.4f (goal <= 1.01)\n",
         static_cast<double>(SizeOf(allZip)) / static_cast<double>(SizeOf(anchorZip)));
  if (havePigz) {
    printf("  pigz -9 on a tar of the tree: %.2f s (cpu %6.2f s), speed-up %.2f against Info-ZIP\n",
           pigz.seconds, pigz.cpuSeconds, anchor.seconds / pigz.seconds);
  }
  printf("  peak memory (VmHWM) all cores: tree %ld KiB, one %d MiB file %ld KiB (%.2f s)\n",
         all.peakKiB, bigMegabytes, bigAll.peakKiB, bigAll.seconds);
  printf("zip_bench: %d small log files of 0.2-5 KB (%lld bytes in all), load average %s\n",
         smallFiles, smallBytes, smallLoad.c_str());
  printf("  Info-ZIP:            %7.2f s (cpu %6.2f s)  %lld bytes\n", smallAnchor.seconds,
         smallAnchor.cpuSeconds, SizeOf(smallAnchorZip));
  printf("  veld-zip all cores:  %7.2f s (cpu %6.2f s)  %lld bytes  speed-up %.2f (goal >= 4.0)\n",
         smallAll.seconds, smallAll.cpuSeconds, SizeOf(smallZip),
         smallAnchor.seconds / smallAll.seconds);
  if (smallPipe.status == 0) {
    printf(
        "  tar c | pigz -9:     %7.2f s (cpu %6.2f s)  %lld bytes  veld-zip/pipe speed %.2f (goal "
        "> 1.0)\n",
        smallPipe.seconds, smallPipe.cpuSeconds, SizeOf(smallTgz),
        smallPipe.seconds / smallAll.seconds);
  }
  Run({"/bin/rm", "-rf", kBase}, "/");
  return 0;
}
