// Running programs from tests, and small JSON helpers.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "harness.h"

extern char** environ;

namespace veldtest {

std::string CaseName(const std::string& text) {
  std::string name;
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  // gtest refuses an empty test name. Different texts can still collide: "a b" and "a-b" both
  // become "a_b".
  return name.empty() ? "case" : name;
}

int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  if (argv.empty()) return -1;
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on its standard output
  // lacks the flag and survives the exec.
  if (out && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds a write end, the read loop below would never see end of file.
  if (out) close(pipeFds[1]);
  if (rc != 0) {
    if (out) close(pipeFds[0]);
    return -1;
  }
  if (out) {
    out->clear();
    char buffer[65536];
    // Drained before waitpid, since a child blocked on a full pipe would never exit. A background
    // process still holding the pipe prolongs the loop.
    for (;;) {
      ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by a signal, numbered as a shell does: SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "malformed JSON (" << errors << "): " << text;
    // ADD_FAILURE does not end the test, so the caller goes on with a null value.
    return Json::Value();
  }
  return value;
}

}  // namespace veldtest
