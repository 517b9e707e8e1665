// An Env that fails chosen calls: the N-th call of one kind (counted from
// 1 since the rule was added, or since Reset) fails with a chosen errno, or
// a write comes back short. Every other call goes on to the Env it wraps. Read
// and Pread count as one kind, kRead; Write and Pwrite as kWrite.
//
//   veldos::FaultEnv faults;
//   faults.Fail(veldos::Call::kWrite, 2, ENOSPC);  // the second write
//   veldos::ScopedEnv use(&faults);
#ifndef VELD_OS_FAULT_ENV_H_
#define VELD_OS_FAULT_ENV_H_

#include <mutex>
#include <vector>

#include "veld/os/env.h"

namespace veldos {

enum class Call { kOpen, kRead, kWrite, kFsync, kRename, kMkdir, kOpenDir, kStatfs, kFork, kSpawn };

// Names for messages: "open", "write", ...
const char* CallName(Call call);

class FaultEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;

  // The `nth` call of `call` fails with `err`; with `sticky`, every call
  // from the `nth` on does.
  void Fail(Call call, int nth, int err, bool sticky = false);
  // The `nth` write writes at most `bytes` bytes (and succeeds).
  void ShortWrite(int nth, size_t bytes);
  // Calls of `call` seen so far.
  int Count(Call call) const;
  // Forgets the rules and the counts.
  void Reset();

  int OpenAt(int dirFd, const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buf, size_t size) override;
  ssize_t Pread(int fd, void* buf, size_t size, off_t offset) override;
  ssize_t Write(int fd, const void* buf, size_t size) override;
  ssize_t Pwrite(int fd, const void* buf, size_t size, off_t offset) override;
  int Fsync(int fd) override;
  int Rename(const char* from, const char* to) override;
  int MkdirAt(int dirFd, const char* name, mode_t mode) override;
  DIR* OpenDir(const char* path) override;
  int Statfs(const char* path, struct statfs* out) override;
  pid_t Fork() override;
  int Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) override;

 private:
  struct Rule {
    Call call;
    int nth;
    int err;       // 0 for a short write
    size_t bytes;  // short write: the most written
    bool sticky;
  };
  // Counts the call and gives the rule that hits it, if any.
  bool Hit(Call call, Rule* hit);
  // A write's rule: true (errno set) when it fails; a short one cuts `size`.
  bool WriteFaulted(size_t* size);

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  int counts_[10] = {};
};

}  // namespace veldos

#endif  // VELD_OS_FAULT_ENV_H_
