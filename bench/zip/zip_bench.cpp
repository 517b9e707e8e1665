// veld-zip against its anchor, Debian's Info-ZIP zip, packing the same
// log-like tree with the same level (Info-ZIP gets "-q -9 -r -y", the nearest
// options it accepts). Prints both times, the ratio (goal: at most 1.15) and
// both archive sizes (goal: within 2%).
//   zip_bench VELD_ZIP INFO_ZIP [MEGABYTES]
// Writes only below /tmp/zip-bench; run it outside the sandbox, where
// /usr/bin/zip is still Info-ZIP.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string kBase = "/tmp/zip-bench";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int Run(const std::vector<std::string>& args, const std::string& cwd) {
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
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeTree(int megabytes) {
  Run({"/bin/rm", "-rf", kBase}, "/");
  std::mt19937 rng(7);
  const char* words[] = {"kernel:", "eth0", "link", "up", "md2:", "resync", "done", "sda",
                         "smart", "ok", "temperature", "38C", "nginx", "GET", "/webapi", "200"};
  for (int f = 0; f < megabytes; ++f) {
    std::string dir = kBase + "/src/txo/d" + std::to_string(f / 10);
    Run({"/bin/mkdir", "-p", dir}, "/");
    std::string text;
    while (text.size() < (1u << 20)) {
      text += "Dec 22 12:00:" + std::to_string(rng() % 60) + " host";
      for (int w = 0; w < 8; ++w) text += std::string(" ") + words[rng() % 16];
      text += "\n";
    }
    FILE* fp = fopen((dir + "/log" + std::to_string(f)).c_str(), "w");
    if (fp == nullptr) return false;
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
  }
  return true;
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zip_bench VELD_ZIP INFO_ZIP [MEGABYTES]\n");
    return 2;
  }
  int megabytes = argc > 3 ? atoi(argv[3]) : 100;
  if (!MakeTree(megabytes)) return 1;
  // The programs run from inside the tree: resolve them first.
  char veldZip[4096], infoZip[4096];
  if (realpath(argv[1], veldZip) == nullptr || realpath(argv[2], infoZip) == nullptr) {
    fprintf(stderr, "zip_bench: no such program\n");
    return 2;
  }
  std::string src = kBase + "/src";
  std::string ours = kBase + "/veld.zip", anchor = kBase + "/infozip.zip";

  double t0 = Now();
  int rcAnchor = Run({infoZip, "-q", "-9", "-r", "-y", anchor, "./"}, src);
  double t1 = Now();
  int rcOurs = Run({veldZip, "-q", "-9", "-UN=UTF8", "-E", "-yf", "-r", ours, "./"}, src);
  double t2 = Now();
  if (rcAnchor != 0 || rcOurs != 0) {
    fprintf(stderr, "zip failed: anchor %d, veld-zip %d\n", rcAnchor, rcOurs);
    return 1;
  }
  printf("%d MiB: Info-ZIP %.2f s, veld-zip %.2f s, ratio %.2f; sizes %lld / %lld (ratio %.3f)\n",
         megabytes, t1 - t0, t2 - t1, (t2 - t1) / (t1 - t0), SizeOf(anchor), SizeOf(ours),
         static_cast<double>(SizeOf(ours)) / static_cast<double>(SizeOf(anchor)));
  return 0;
}
