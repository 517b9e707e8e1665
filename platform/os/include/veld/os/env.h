// The seam between the OS library and the kernel.
//
// Every file, directory, space and process call of the OS library goes
// through the current Env. Production uses the base class, whose methods
// are the plain system calls; a test installs (ScopedEnv) an EnvWrapper of
// its own, usually a FaultEnv, that overrides the calls it wants to change
// and hands every other call on to the Env it wraps. Wrappers stack: one
// made while another is installed wraps that one.
// The methods follow the system calls they stand for: -1 (Spawn: an error
// number) with errno set on failure.
//
// The current Env is one per process, shared by every library that links
// the OS library (the slot is resolved once by the dynamic linker).
#ifndef VELD_OS_ENV_H_
#define VELD_OS_ENV_H_

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

namespace veldos {

class Env {
 public:
  virtual ~Env() = default;
  virtual int OpenAt(int dirFd, const char* path, int flags, mode_t mode);
  virtual ssize_t Read(int fd, void* buf, size_t size);
  virtual ssize_t Pread(int fd, void* buf, size_t size, off_t offset);
  virtual ssize_t Write(int fd, const void* buf, size_t size);
  virtual ssize_t Pwrite(int fd, const void* buf, size_t size, off_t offset);
  virtual int Fsync(int fd);
  virtual int Rename(const char* from, const char* to);
  virtual int MkdirAt(int dirFd, const char* name, mode_t mode);
  virtual DIR* OpenDir(const char* path);
  virtual int Statfs(const char* path, struct statfs* out);
  virtual pid_t Fork();
  // posix_spawn's contract: 0, or the error number (errno is not used).
  virtual int Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
};

// The Env in use; never null.
Env& CurrentEnv();

// An Env that hands every call to another one (by default the Env current
// when the wrapper is made). A fake derives from it and overrides only the
// calls it changes, calling the wrapper's own method to go on.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target = CurrentEnv()) : target_(target) {}
  Env& target() const { return target_; }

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
  Env& target_;
};

// Installs `env` for its lifetime and puts the previous one back after.
// Not for use while other threads run OS-library calls.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace veldos

#endif  // VELD_OS_ENV_H_
