// VLIBCPopen / VLIBCPclose: a program's standard output as a stdio stream.
//
// The stream is a fopencookie stream over the pipe. Its read function waits
// with poll() no longer than the run's deadline: when the program outlives
// the time limit its process group is killed there, so neither a reader
// blocked in fgets nor VLIBCPclose can hang on a program that never exits
// and never closes its output. No thread and no helper process is needed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "spawn.h"
#include "veld/os/process.h"

namespace veldsys {
namespace {

struct PipeChild {
  std::string program;  // for the error state
  UniqueFd readFd;
  pid_t pid = -1;
  long long deadlineMs = 0;
  bool timedOut = false;
};

// Streams made by VLIBCPopen and not yet closed.
std::mutex gStreamsMutex;
std::map<FILE*, std::unique_ptr<PipeChild>>& Streams() {
  static auto* streams = new std::map<FILE*, std::unique_ptr<PipeChild>>();
  return *streams;
}

ssize_t ReadPipe(void* cookie, char* buf, size_t size) {
  auto* child = static_cast<PipeChild*>(cookie);
  for (;;) {
    long long left = child->deadlineMs - veldos::NowMs();
    if (left <= 0) {
      veldos::KillGroup(child->pid);
      child->timedOut = true;
      errno = ETIMEDOUT;
      return -1;
    }
    struct pollfd p = {child->readFd.Get(), POLLIN, 0};
    int n = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
    if (n < 0 && errno != EINTR) return -1;
    if (n <= 0) continue;
    ssize_t got = read(child->readFd.Get(), buf, size);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

int ClosePipe(void* cookie) {
  static_cast<PipeChild*>(cookie)->readFd.Reset();
  return 0;
}

// A fork while another thread holds the registry's mutex would leave the
// new process with a mutex nobody unlocks: hold it across fork instead.
void GuardRegistryAcrossFork() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork([] { gStreamsMutex.lock(); }, [] { gStreamsMutex.unlock(); },
                   [] { gStreamsMutex.unlock(); });
  });
}

FILE* OpenStream(const char* program, const std::vector<const char*>& argv) {
  GuardRegistryAcrossFork();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    VELD_FAIL_ON(VLIBC_ERR_EXEC_START, program);
    return nullptr;
  }
  auto child = std::make_unique<PipeChild>();
  child->program = program;
  child->readFd.Reset(fds[0]);
  UniqueFd writeFd(fds[1]);
  child->deadlineMs = veldos::DeadlineAfter(ExecTimeoutSeconds());

  veldos::Result<pid_t> started = SpawnProgram(program, argv, false, writeFd.Get());
  if (!started.Ok()) {
    VELD_FAIL_STATUS(VLIBC_ERR_EXEC_START, started.status());
    return nullptr;
  }
  child->pid = started.value();
  writeFd.Reset();  // only the program holds the write end: EOF when it ends

  cookie_io_functions_t functions = {ReadPipe, nullptr, nullptr, ClosePipe};
  FILE* stream = fopencookie(child.get(), "r", functions);
  if (stream == nullptr) {
    veldos::KillGroup(child->pid);
    WaitUntil(child->pid, veldos::NowMs());
    VELD_FAIL_ON(VLIBC_ERR_OUT_OF_MEMORY, program);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gStreamsMutex);
  Streams()[stream] = std::move(child);
  return stream;
}

}  // namespace
}  // namespace veldsys

extern "C" {

FILE* VLIBCPopen(const char* program, const char* mode, ...) {
  if (program == nullptr || *program == '\0' || mode == nullptr || strcmp(mode, "r") != 0) {
    VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  std::vector<const char*> argv;
  va_list args;
  va_start(args, mode);
  bool ok = veldsys::CollectArgs(program, args, &argv);
  va_end(args);
  if (!ok) {
    VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
    return nullptr;
  }
  return veldsys::OpenStream(program, argv);
}

int VLIBCPclose(FILE* stream) {
  if (stream == nullptr) return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
  std::unique_ptr<veldsys::PipeChild> child;
  {
    std::lock_guard<std::mutex> lock(veldsys::gStreamsMutex);
    auto it = veldsys::Streams().find(stream);
    if (it == veldsys::Streams().end()) return VELD_FAIL(VLIBC_ERR_BAD_PARAMETER);
    child = std::move(it->second);
    veldsys::Streams().erase(it);
  }
  fclose(stream);  // closes the read end; a program still writing gets SIGPIPE
  veldsys::RunOutcome outcome = veldsys::WaitUntil(child->pid, child->deadlineMs);
  if (child->timedOut) outcome.error = VLIBC_ERR_EXEC_TIMEOUT;
  if (outcome.error != VLIBC_ERR_NONE) return VELD_FAIL_RUN(outcome, child->program.c_str());
  return 0;
}

}  // extern "C"
