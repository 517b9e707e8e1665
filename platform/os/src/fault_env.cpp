/*
 * Counts calls by kind and makes chosen ones fail or write short, for trying out error paths. Fail
 * and ShortWrite add rules; each overridden call goes through Hit, which counts it and looks for a
 * matching rule, and then either reports the rule's error or goes on to EnvWrapper. One mutex
 * guards the rules and the counts, and is released before the real call is made.
 */
#include "veld/os/fault_env.h"

#include <errno.h>

namespace veldos {

const char* CallName(Call call) {
  switch (call) {
    case Call::kOpen:
      return "open";
    case Call::kRead:
      return "read";
    case Call::kWrite:
      return "write";
    case Call::kFsync:
      return "fsync";
    case Call::kRename:
      return "rename";
    case Call::kMkdir:
      return "mkdir";
    case Call::kOpenDir:
      return "opendir";
    case Call::kStatfs:
      return "statfs";
    case Call::kFork:
      return "fork";
    case Call::kSpawn:
      return "spawn";
  }
  return "?";
}

// `nth` counts from now, while the stored number is absolute: after 3 reads, Fail(Call::kRead, 1,
// ...) aims at read number 4.
void FaultEnv::Fail(Call call, int nth, int err, bool sticky) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(Rule{call, counts_[static_cast<int>(call)] + nth, err, 0, sticky});
}

// An err of 0 marks the rule as a short write; WriteFaulted tells the two sorts of rule apart by
// it.
void FaultEnv::ShortWrite(int nth, size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(
      Rule{Call::kWrite, counts_[static_cast<int>(Call::kWrite)] + nth, 0, bytes, false});
}

int FaultEnv::Count(Call call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_[static_cast<int>(call)];
}

// Rules and counts go together, because a rule holds an absolute call number that means nothing
// once counting restarts.
void FaultEnv::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
  for (int& count : counts_) count = 0;
}

// The call is counted whether or not a rule matches, so injected failures count too. Rules stay in
// the list after a hit, and the first match in the order they were added wins. The rule is copied
// out, since the list may change once the lock is gone.
bool FaultEnv::Hit(Call call, Rule* hit) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = ++counts_[static_cast<int>(call)];
  for (const Rule& rule : rules_) {
    // With nth 4, a plain rule hits call 4 alone; a sticky one hits 4, 5, 6 and so on.
    if (rule.call == call && (n == rule.nth || (rule.sticky && n > rule.nth))) {
      *hit = rule;
      return true;
    }
  }
  return false;
}

// Fails the call with the rule's errno when a rule hits it.
#define VELDOS_FAULT(call, failed) \
  do {                             \
    Rule rule;                     \
    if (Hit((call), &rule)) {      \
      errno = rule.err;            \
      return (failed);             \
    }                              \
  } while (0)

int FaultEnv::OpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  VELDOS_FAULT(Call::kOpen, -1);
  return EnvWrapper::OpenAt(dirFd, path, flags, mode);
}

ssize_t FaultEnv::Read(int fd, void* buf, size_t size) {
  VELDOS_FAULT(Call::kRead, -1);
  return EnvWrapper::Read(fd, buf, size);
}

// Shares its count with Read: one Read and then one Pread are reads 1 and 2.
ssize_t FaultEnv::Pread(int fd, void* buf, size_t size, off_t offset) {
  VELDOS_FAULT(Call::kRead, -1);
  return EnvWrapper::Pread(fd, buf, size, offset);
}

ssize_t FaultEnv::Write(int fd, const void* buf, size_t size) {
  if (WriteFaulted(&size)) return -1;
  return EnvWrapper::Write(fd, buf, size);
}

ssize_t FaultEnv::Pwrite(int fd, const void* buf, size_t size, off_t offset) {
  if (WriteFaulted(&size)) return -1;
  return EnvWrapper::Pwrite(fd, buf, size, offset);
}

// True means the write must fail, with errno set. A short-write rule instead trims *size and
// returns false, so the smaller write really happens: 100 bytes under a rule of 10 become 10,
// while 5 stay 5.
bool FaultEnv::WriteFaulted(size_t* size) {
  Rule rule;
  if (!Hit(Call::kWrite, &rule)) return false;
  if (rule.err != 0) {
    errno = rule.err;
    return true;
  }
  if (*size > rule.bytes) *size = rule.bytes;
  return false;
}

int FaultEnv::Fsync(int fd) {
  VELDOS_FAULT(Call::kFsync, -1);
  return EnvWrapper::Fsync(fd);
}

int FaultEnv::Rename(const char* from, const char* to) {
  VELDOS_FAULT(Call::kRename, -1);
  return EnvWrapper::Rename(from, to);
}

int FaultEnv::MkdirAt(int dirFd, const char* name, mode_t mode) {
  VELDOS_FAULT(Call::kMkdir, -1);
  return EnvWrapper::MkdirAt(dirFd, name, mode);
}

DIR* FaultEnv::OpenDir(const char* path) {
  VELDOS_FAULT(Call::kOpenDir, nullptr);
  return EnvWrapper::OpenDir(path);
}

int FaultEnv::Statfs(const char* path, struct statfs* out) {
  VELDOS_FAULT(Call::kStatfs, -1);
  return EnvWrapper::Statfs(path, out);
}

pid_t FaultEnv::Fork() {
  VELDOS_FAULT(Call::kFork, -1);
  return EnvWrapper::Fork();
}

int FaultEnv::Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  Rule rule;
  // The error is returned as the value, as posix_spawn does, which is why the macro that sets
  // errno is not used here.
  if (Hit(Call::kSpawn, &rule)) return rule.err;
  return EnvWrapper::Spawn(pid, path, actions, attr, argv, envp);
}

#undef VELDOS_FAULT

}  // namespace veldos
