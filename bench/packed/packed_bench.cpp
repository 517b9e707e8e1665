// Masking rotated logs that are compressed (gzip, bzip2, xz, zstd),
// against re-packing them with the formats' own programs.
//
// Writes one log of MEGABYTES (default 64) whose lines carry client
// addresses, MAC addresses, e-mail addresses, the host name and serial
// numbers, and packs it with each format's program at its own default
// level, as logrotate leaves it. For each format it then prints
//   - the engine: MaskTree with one thread on a folder holding only that
//                 file (unpacked, masked, packed again in its format), its
//                 time, MB/s of text and peak resident size;
//   - the anchor: the least any re-packing masker must do, with the
//                 format's own program: unpack the file to a plain one,
//                 then pack that at the level the masker packs with (gzip
//                 -6, bzip2 -3, xz -0, zstd -3), one after the other;
//   - their ratio (engine time / anchor time) and the sizes packed.
// Each masking runs in a child process, whose peak resident size (VmHWM)
// is read at its end. Everything is written below the sandbox's /tmp; the
// load average is printed with the figures. Run as root:
//   veld-sandbox -- BUILD/bin/packed_bench [MEGABYTES] [FORMAT...]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veld/sys.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "child_result.h"
#include "file_holder.h"
#include "load_average.h"
#include "mask_tree.h"
#include "packed_stream.h"

namespace {

const char kRoot[] = "/tmp/packed-bench";
const char kPlain[] = "/tmp/packed-bench/plain.log";
const char kDir[] = "/tmp/packed-bench/run";

struct Format {
  const char* name;
  const char* program;
  const char* suffix;
  const char* ownLevel;   // what logrotate's packing leaves
  const char* maskLevel;  // what the masker packs with
};

const Format kFormats[] = {
    {"gzip", "/bin/gzip", ".gz", "-6", "-6"},
    {"bzip2", "/bin/bzip2", ".bz2", "-9", "-1"},
    {"xz", "/usr/bin/xz", ".xz", "-6", "-0"},
    {"zstd", "/usr/bin/zstd", ".zst", "-3", "-3"},
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool Shell(const std::string& command) {
  return VLIBCExecl("/bin/sh", VLIBC_EXEC_QUIET, "-c", command.c_str(), (char*)NULL) == 0;
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A device's log: kernel, web server, file sharing and mail lines, with
// a few hundred clients and the same names again and again.
bool WriteLog(const char* path, int megabytes) {
  std::mt19937 rng(11);
  veldtest::FileHolder fp(fopen(path, "w"));
  if (!fp) return false;
  static const char* const kVerbs[] = {"opened", "closed", "renamed", "deleted"};
  char line[512];
  for (long long written = 0; written < (static_cast<long long>(megabytes) << 20);) {
    unsigned n = rng(), client = rng() % 600, kind = n % 10;
    if (kind < 3) {
      snprintf(line, sizeof(line),
               "Dec 24 %02u:%02u:%02u nas-vx420 nginx[812]: 192.168.%u.%u - - \"POST "
               "/webapi/entry.cgi HTTP/1.1\" 200 %u\n",
               n % 24, n / 24 % 60, n / 1440 % 60, client / 200, client % 200, n % 5000);
    } else if (kind < 5) {
      snprintf(line, sizeof(line),
               "Dec 24 %02u:%02u:%02u nas-vx420 smbd[%u]: jsmith %s /volume1/photo/IMG_%04u.JPG "
               "from 10.1.%u.%u mac 00:11:32:%02x:%02x:%02x\n",
               n % 24, n / 24 % 60, n / 1440 % 60, 3000 + client, kVerbs[n % 4], n % 9000,
               client / 200, client % 200, client % 256, client / 3 % 256, client / 7 % 256);
    } else if (kind < 6) {
      snprintf(line, sizeof(line),
               "Dec 24 %02u:%02u:%02u nas-vx420 postfix/smtp[%u]: to=<user%u@example.lan>, "
               "relay=mail.example.lan, status=sent\n",
               n % 24, n / 24 % 60, n / 1440 % 60, 9000 + client, client % 40);
    } else {
      snprintf(line, sizeof(line),
               "Dec 24 %02u:%02u:%02u nas-vx420 kernel: [%u.%06u] md2: data check of sd%c done, "
               "unit 2251VXD07A31 ok\n",
               n % 24, n / 24 % 60, n / 1440 % 60, n % 90000, n % 1000000, 'a' + n % 4);
    }
    size_t length = strlen(line);
    if (fwrite(line, 1, length, fp.get()) != length) return false;
    written += static_cast<long long>(length);
  }
  return fclose(fp.release()) == 0;
}

std::vector<veldmask::Term> Terms() {
  using veldmask::ItemKind;
  return {{ItemKind::kHost, "nas-vx420"},
          {ItemKind::kDomain, "example.lan"},
          {ItemKind::kSerial, "2251VXD07A31"},
          {ItemKind::kUser, "jsmith"}};
}

long PeakKiB() {
  veldtest::FileHolder fp(fopen("/proc/self/status", "r"));
  char line[256];
  long kib = -1;
  while (fp && fgets(line, sizeof(line), fp.get())) {
    if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  return kib;
}

struct Run {
  double seconds = 0;
  long peakKiB = 0;
  unsigned long long replaced = 0;
};

// Masks kDir with one thread in a child process.
Run MaskInChild() {
  return InChild<Run>("masking", [] {
    veldmask::TextMasker masker(Terms());
    veldmask::TokenTable tokens;
    veldmask::TreeReport report;
    std::string error;
    Run run;
    double t0 = Now();
    if (veldmask::MaskTree(kDir, masker, tokens, 1, report, error) < 0) {
      fprintf(stderr, "masking failed: %s\n", error.c_str());
      _exit(1);
    }
    run.seconds = Now() - t0;
    run.peakKiB = PeakKiB();
    for (uint64_t n : report.totals) run.replaced += n;
    if (report.files.size() != 1 || !report.files[0].masked) {
      fprintf(stderr, "the file was not masked\n");
      _exit(1);
    }
    return run;
  });
}

std::string HeadOf(const std::string& path) {
  char head[16];
  veldtest::FileHolder fp(fopen(path.c_str(), "r"));
  size_t n = fp ? fread(head, 1, sizeof(head), fp.get()) : 0;
  return std::string(head, n);
}

veldos::UniqueFd OpenFd(const std::string& path, int flags) {
  return veldos::UniqueFd(open(path.c_str(), flags | O_CLOEXEC, 0600));
}

// The engine's own unpacking of `path` alone, read in pieces as the
// masker reads; seconds, or -1.
double UnpackAlone(const std::string& path) {
  double t0 = Now();
  std::unique_ptr<veldmask::ByteReader> reader = veldmask::Unpacked(
      veldmask::PackingOf(HeadOf(path)), veldmask::DescriptorReader(OpenFd(path, O_RDONLY)));
  std::vector<char> piece(256 << 10);
  for (ssize_t n; (n = reader->Read(piece.data(), piece.size())) != 0;) {
    if (n < 0) return -1;
  }
  return Now() - t0;
}

// The engine's own packing of the plain log in `packing` alone; seconds,
// or -1.
double PackAlone(veldmask::Packing packing, const std::string& to) {
  double t0 = Now();
  std::unique_ptr<veldmask::ByteWriter> writer = veldmask::Packed(
      packing, veldmask::DescriptorWriter(OpenFd(to, O_WRONLY | O_CREAT | O_TRUNC)));
  std::unique_ptr<veldmask::ByteReader> plain =
      veldmask::DescriptorReader(OpenFd(kPlain, O_RDONLY));
  std::vector<char> piece(256 << 10);
  for (ssize_t n; (n = plain->Read(piece.data(), piece.size())) != 0;) {
    if (n < 0 || writer->Write(std::string_view(piece.data(), static_cast<size_t>(n))) != 0)
      return -1;
  }
  return writer->Finish() == 0 ? Now() - t0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int megabytes = argc > 1 ? atoi(argv[1]) : 64;
  std::vector<std::string> only(argv + (argc > 2 ? 2 : argc), argv + argc);
  if (megabytes < 1) {
    fprintf(stderr, "usage: packed_bench [MEGABYTES] [FORMAT...]\n");
    return 2;
  }
  if (access("/run/veld-sandbox", F_OK) != 0) {
    fprintf(stderr, "packed_bench writes below /tmp: run it inside veld-sandbox\n");
    return 2;
  }
  std::string root = kRoot;
  if (!Shell("rm -rf " + root + " && mkdir -p " + root) || !WriteLog(kPlain, megabytes)) {
    fprintf(stderr, "cannot write the log\n");
    return 1;
  }
  printf("packed_bench: one %d MB log, one thread; load %s\n", megabytes, LoadAverage().c_str());
  for (const Format& format : kFormats) {
    if (!only.empty() && std::find(only.begin(), only.end(), format.name) == only.end()) continue;
    std::string own = root + "/own" + format.suffix;
    std::string program = format.program;
    if (access(format.program, X_OK) != 0) {
      printf("  %s: %s is not installed\n", format.name, format.program);
      continue;
    }
    if (!Shell(program + " " + format.ownLevel + " -c " + kPlain + " > " + own)) {
      fprintf(stderr, "cannot pack with %s\n", format.program);
      return 1;
    }
    // The anchor: unpack, then pack, one after the other.
    std::string unpacked = root + "/unpacked", repacked = root + "/repacked";
    double t0 = Now();
    bool anchorOk = Shell(program + " -dc " + own + " > " + unpacked) &&
                    Shell(program + " " + format.maskLevel + " -c " + unpacked + " > " + repacked);
    double anchor = Now() - t0;
    std::string masked = std::string(kDir) + "/messages.1" + format.suffix;
    if (!anchorOk || !Shell("rm -rf " + std::string(kDir) + " && mkdir " + kDir + " && cp " + own +
                            " " + masked)) {
      fprintf(stderr, "cannot prepare the %s run\n", format.name);
      return 1;
    }
    Run run = MaskInChild();
    double unpack = UnpackAlone(own);
    double pack = PackAlone(veldmask::PackingOf(HeadOf(own)), root + "/packed-alone");
    printf(
        "  %-5s: engine %.2f s (%.1f MB/s of text, %.0f items per MB, peak resident %.1f MiB), "
        "anchor %.2f s; ratio engine/anchor %.2f; packed %.1f MB by its program, %.1f MB "
        "masked, %.1f MB re-packed by the anchor; the engine's unpacking alone %.2f s, its "
        "packing alone %.2f s; load %s\n",
        format.name, run.seconds, megabytes / run.seconds,
        static_cast<double>(run.replaced) / megabytes, run.peakKiB / 1024.0, anchor,
        run.seconds / anchor, SizeOf(own) / 1e6, SizeOf(masked) / 1e6, SizeOf(repacked) / 1e6,
        unpack, pack, LoadAverage().c_str());
    fflush(stdout);
  }
  Shell("rm -rf " + root);
  return 0;
}
