// The system calls behind the seam, and the process's current Env.
#include "veld/os/env.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/vfs.h>
#include <unistd.h>

// Hands file, directory and process calls to libc through Env, so that another Env can stand in
// for the system. EnvWrapper passes the same calls to a target Env, which lets a class built on it
// change some calls and leave the rest alone. The Env in use is a pointer in a process-wide slot:
// CurrentEnv follows it on each call, and ScopedEnv swaps it for as long as the scope lives.
extern "C" veldos::Env** veldos_env_slot();

namespace veldos {

int Env::OpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  return openat(dirFd, path, flags, mode);
}
ssize_t Env::Read(int fd, void* buf, size_t size) { return read(fd, buf, size); }
ssize_t Env::Pread(int fd, void* buf, size_t size, off_t offset) {
  return pread(fd, buf, size, offset);
}
ssize_t Env::Write(int fd, const void* buf, size_t size) { return write(fd, buf, size); }
ssize_t Env::Pwrite(int fd, const void* buf, size_t size, off_t offset) {
  return pwrite(fd, buf, size, offset);
}
int Env::Fsync(int fd) { return fsync(fd); }
int Env::Rename(const char* from, const char* to) { return rename(from, to); }
int Env::MkdirAt(int dirFd, const char* name, mode_t mode) { return mkdirat(dirFd, name, mode); }
DIR* Env::OpenDir(const char* path) { return opendir(path); }
int Env::Statfs(const char* path, struct statfs* out) { return statfs(path, out); }
pid_t Env::Fork() { return fork(); }
// Unlike its neighbours, posix_spawn returns the error number itself (0 for success) instead of -1
// with errno, so callers must test the return value.
int Env::Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return posix_spawn(pid, path, actions, attr, argv, envp);
}

// The slot is read afresh here without a lock. A reference kept across a ScopedEnv switch still
// names the earlier Env.
Env& CurrentEnv() { return **veldos_env_slot(); }

int EnvWrapper::OpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  return target_.OpenAt(dirFd, path, flags, mode);
}
ssize_t EnvWrapper::Read(int fd, void* buf, size_t size) { return target_.Read(fd, buf, size); }
ssize_t EnvWrapper::Pread(int fd, void* buf, size_t size, off_t offset) {
  return target_.Pread(fd, buf, size, offset);
}
ssize_t EnvWrapper::Write(int fd, const void* buf, size_t size) {
  return target_.Write(fd, buf, size);
}
ssize_t EnvWrapper::Pwrite(int fd, const void* buf, size_t size, off_t offset) {
  return target_.Pwrite(fd, buf, size, offset);
}
int EnvWrapper::Fsync(int fd) { return target_.Fsync(fd); }
int EnvWrapper::Rename(const char* from, const char* to) { return target_.Rename(from, to); }
int EnvWrapper::MkdirAt(int dirFd, const char* name, mode_t mode) {
  return target_.MkdirAt(dirFd, name, mode);
}
DIR* EnvWrapper::OpenDir(const char* path) { return target_.OpenDir(path); }
int EnvWrapper::Statfs(const char* path, struct statfs* out) { return target_.Statfs(path, out); }
pid_t EnvWrapper::Fork() { return target_.Fork(); }
int EnvWrapper::Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                      const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return target_.Spawn(pid, path, actions, attr, argv, envp);
}

// The old pointer is saved before the body overwrites the slot. Nested scopes must end in reverse
// order: if an outer one ended first, the inner one would later put the outer one's Env back.
ScopedEnv::ScopedEnv(Env* env) : previous_(*veldos_env_slot()) { *veldos_env_slot() = env; }
ScopedEnv::~ScopedEnv() { *veldos_env_slot() = previous_; }

}  // namespace veldos
