/*
 * Starts the built zip as a separate process and reads its archives back with unzip and Python.
 * RunZip waits and collects the output, while SpawnZip returns at once so that a test can act
 * during the run and then pass the pid to WaitExit. Listing, Entries and Details split the tools'
 * output with Lines. The thread setting is a file in /etc, so it holds for later runs until
 * SetZipThreads changes or removes it.
 */
#include "zip_helpers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "harness.h"

namespace ziptest {
namespace {

const char kSysConf[] = "/etc/veld/veldsys.conf";

// Compares each entry with the tree: links by target, files by content,
// every entry by modification time.
const char kPythonCompare[] = R"(
import os, stat, sys, time, zipfile
archive, root = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive) as z:
    bad = z.testzip()
    if bad:
        sys.exit("bad CRC: " + bad)
    for info in z.infolist():
        path = os.path.join(root, info.filename)
        data = z.read(info)
        # DOS times count in two-second steps.
        written = time.mktime(info.date_time + (0, 0, -1))
        if abs(written - int(os.lstat(path).st_mtime)) >= 2:
            sys.exit("time differs: " + info.filename)
        if info.is_dir():
            continue
        if stat.S_ISLNK(info.external_attr >> 16):
            want = os.readlink(path).encode()
        else:
            with open(path, "rb") as f:
                want = f.read()
        if data != want:
            sys.exit("differs: " + info.filename)
)";

}  // namespace

std::string Zip() { return veldtest::BuildDir() + "/bin/veld-zip"; }

// The shell gets cwd as $0 and the rest as "$@", so spaces and quotes in them are not parsed as
// shell text. If cd fails, && keeps the zip from starting and the shell's own status comes back.
int RunZip(const std::vector<std::string>& args, const std::string& cwd, std::string* output,
           const std::vector<std::string>& environment) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/env \"$@\" 2>&1",
                                   cwd};
  // env takes leading NAME=VALUE words as settings and the next word as the program, so these must
  // come before Zip().
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.push_back(Zip());
  argv.insert(argv.end(), args.begin(), args.end());
  std::string ignored;
  return veldtest::RunProgram(argv, output != nullptr ? output : &ignored);
}

pid_t SpawnZip(const std::vector<std::string>& args, const std::string& cwd,
               const std::function<void()>& inChild, int outputFd) {
  std::string zip = Zip();
  std::vector<char*> argv = {const_cast<char*>(zip.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // 97, 98 and 99 tell which step failed before the zip ran. _exit leaves alone the exit
    // handlers and stdio buffers copied from the test process.
    if (outputFd >= 0 && (dup2(outputFd, STDOUT_FILENO) < 0 || dup2(outputFd, STDERR_FILENO) < 0)) {
      _exit(97);
    }
    if (chdir(cwd.c_str()) != 0) _exit(98);
    // Runs after chdir, so dropping privileges here cannot bar the way into cwd.
    if (inChild) inChild();
    execv(argv[0], argv.data());
    _exit(99);
  }
  EXPECT_GT(pid, 0) << "fork";
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  // waitpid would take -1 or 0 as a wait for other children, so the pid of a failed fork stops
  // here. A zip ended by a signal also gives -1.
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void SetZipThreads(int threads) {
  if (threads == 0) {
    unlink(kSysConf);
    return;
  }
  veldtest::WriteFile(kSysConf, "zip_threads=\"" + std::to_string(threads) + "\"\n");
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the end adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::string out;
  veldtest::RunProgram({"/bin/ls", "-A", dir}, &out);
  return Lines(out);
}

std::vector<std::string> Entries(const std::string& archive) {
  std::string out;
  EXPECT_EQ(0, veldtest::RunProgram({"/usr/bin/unzip", "-Z1", archive}, &out)) << archive;
  std::vector<std::string> names = Lines(out);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Details(const std::string& archive, const std::string& entry) {
  std::string out;
  veldtest::RunProgram({"/usr/bin/unzip", "-Z", archive, entry}, &out);
  for (const std::string& line : Lines(out)) {
    // The name ends the line, so only the tail is compared: for "txo/messages", the last 12
    // characters.
    if (line.size() > entry.size() &&
        line.compare(line.size() - entry.size(), entry.size(), entry) == 0) {
      return line;
    }
  }
  // Callers may index [0] on this: an empty string yields a null character there, which fails
  // their check.
  return "";
}

std::string Content(const std::string& archive, const std::string& entry) {
  std::string out;
  EXPECT_EQ(0, veldtest::RunProgram({"/usr/bin/unzip", "-p", archive, entry}, &out)) << entry;
  return out;
}

bool UnzipTestPasses(const std::string& archive) {
  std::string out;
  return veldtest::RunProgram({"/usr/bin/unzip", "-tq", archive}, &out) == 0;
}

std::string PythonMismatch(const std::string& archive, const std::string& root) {
  std::string out;
  // The script is $0, and archive and root become sys.argv[1] and [2]. sys.exit with a text prints
  // it to standard error and ends with status 1, so 2>&1 is what brings the reason into out.
  int status =
      veldtest::RunProgram({"/bin/sh", "-c", "exec /usr/bin/python3 -c \"$0\" \"$1\" \"$2\" 2>&1",
                            kPythonCompare, archive, root},
                           &out);
  return status == 0 ? "" : "python3 exit " + std::to_string(status) + ": " + out;
}

}  // namespace ziptest
