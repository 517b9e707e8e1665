// libveldsys: the device's system library.
//
// Settings files, program runs, fork, directory creation, the library's error
// state, services, device facts (serial numbers, editions, fans, hardware and
// host versions), volumes and the settings reader VeldConf.
//
// Conventions
// - Every operation that fails records an error state for the calling
//   thread: the code, the source file and line of the failing spot in this
//   library, what failed (the path or the program), the errno of the failed
//   system call and, for a program run, its exit status or signal. Read it
//   with VLIBCErrGet / VLIBCErrorGetFile / VLIBCErrorGetLine /
//   VLIBCErrorGetSubject / VLIBCErrorGetErrno / VLIBCErrorGetStatus, or as
//   one sentence with VLIBCErrorDescribe. Successful calls leave the previous
//   state alone.
// - Output buffers are NUL-terminated on success and left unchanged on
//   failure unless an operation says otherwise.
//
// Settings file format: one `key="value"` (or `key=value`) line per key.
// Reading strips one pair of surrounding double quotes. A write rewrites the
// whole file into a temporary file in the same directory, syncs it and
// renames it over the old one, keeping other lines and their order, under an
// exclusive lock on "<file>.lock"; writers in different processes never lose
// each other's keys. Keys or values containing a line break are refused.
//
// Where the library reads its facts (all inside the device's own root):
//   /etc.defaults/veldinfo.conf  device description: serial_number,
//                                custom_serial_number, original_serial_number,
//                                original_custom_serial_number (absent: the
//                                query fails; present and empty: succeeds with
//                                empty text), edition ("physical", "vm",
//                                "container"), ha_running ("yes"/"no"),
//                                fan_num, host_version ("3.1-1204-2":
//                                major.minor-build-update), volumes ("1:1 2:4":
//                                volume number and type code, search order),
//                                upnpmodelname
//   /etc/veldinfo.conf           the system settings (VLIBCINFOSetKeyValue)
//   /etc.defaults/hw_version     hardware version text (whole file)
//   /usr/veld/bin/veldservicectl service control: `is-running NAME`,
//                                `reload NAME` (exit 0 means yes / done)
//   /etc/veld/veldsys.conf       key exec_timeout: seconds a program run may
//                                take before it is killed (default 3600)
#ifndef VELD_SYS_H_
#define VELD_SYS_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

#define VELD_INFO_CONF "/etc/veldinfo.conf"
#define VELD_DEFAULTS_INFO_CONF "/etc.defaults/veldinfo.conf"
#define VELD_HW_VERSION_FILE "/etc.defaults/hw_version"
#define VELD_SERVICECTL "/usr/veld/bin/veldservicectl"
#define VELD_SYS_CONF "/etc/veld/veldsys.conf"

// Default limit for one program run, in seconds (see exec_timeout above).
#define VELD_EXEC_TIMEOUT_DEFAULT 3600

// Option words of VLIBCExecl.
#define VLIBC_EXEC_QUIET 0xBB  // standard output and error go to /dev/null
#define VLIBC_EXEC_KEEP 0xAB   // standard output and error are the caller's

// Error codes of the library's error state.
enum VLIBCErrorCode {
  VLIBC_ERR_NONE = 0x0000,
  VLIBC_ERR_BAD_PARAMETER = 0x0D00,
  VLIBC_ERR_OUT_OF_MEMORY = 0x0200,
  VLIBC_ERR_FILE_OPEN = 0x0900,
  VLIBC_ERR_FILE_READ = 0x0A00,
  VLIBC_ERR_FILE_WRITE = 0x0B00,
  VLIBC_ERR_FILE_LOCK = 0x0B01,
  VLIBC_ERR_KEY_NOT_FOUND = 0x2000,
  VLIBC_ERR_BAD_VALUE = 0x2001,
  VLIBC_ERR_EXEC_START = 0x3000,    // the program could not be started
  VLIBC_ERR_EXEC_STATUS = 0x3001,   // it exited with a non-zero status
  VLIBC_ERR_EXEC_SIGNAL = 0x3002,   // it was killed by a signal
  VLIBC_ERR_EXEC_TIMEOUT = 0x3003,  // it outlived the time limit and was killed
  VLIBC_ERR_FORK = 0x3100,
  VLIBC_ERR_MKDIR = 0x4000,
  VLIBC_ERR_UNSAFE_PATH = 0x4001,  // planted link, foreign owner, open to others
  VLIBC_ERR_STATFS = 0x4100,
  VLIBC_ERR_NOT_FOUND = 0x5000,  // a device fact is not described
  VLIBC_ERR_HTTPS = 0x6000,      // an HTTPS request did not get an answer
};

extern "C" {

// ---- error state -------------------------------------------------------
int VLIBCErrGet(void);
const char* VLIBCErrorGetFile(void);  // may be null when never set
int VLIBCErrorGetLine(void);
// What the last failure was about: the path or program ("" when it had
// none), the errno of the failed call (0: none) and, for a failed program
// run, its exit status or signal number (0 otherwise).
const char* VLIBCErrorGetSubject(void);
int VLIBCErrorGetErrno(void);
int VLIBCErrorGetStatus(void);
// A sentence for an error code, such as "cannot write the file".
const char* VLIBCErrorCodeString(int code);
// The last failure as one line in `buf`: the code's sentence, then ": "
// and the subject, the exit status or signal of a failed run, and ": " and
// the errno's text, as far as they are known; for example "cannot write the
// file: /etc/veldinfo.conf: No space left on device". Returns `buf`.
const char* VLIBCErrorDescribe(char* buf, size_t size);
// Record an error state for the calling thread (used by the platform's own
// libraries; errno is not changed). VLIBCErrSet records no subject and no
// errno.
void VLIBCErrSet(int code, const char* file, int line);
void VLIBCErrSetOn(int code, const char* subject, int err, const char* file, int line);

// ---- settings files ----------------------------------------------------
// Negative: failure (file unreadable: VLIBC_ERR_FILE_OPEN; bad arguments);
// 0: key absent; positive: the value's length + 1, value copied (cut to
// size - 1). The first line holding the key counts; lines without '=' are
// ignored; blanks around the key and a trailing carriage return are too.
int VLIBCFileGetKeyValue(const char* file, const char* key, char* value, size_t size, int flags);
// Non-zero when `key` is present and holds exactly `value`.
int VLIBCFileCheckKeyValue(const char* file, const char* key, const char* value, int flags);
// Writes key into /etc/veldinfo.conf as key="value". Needs write access to
// the file (root on a device). Negative on failure, else 0.
int VLIBCINFOSetKeyValue(const char* key, const char* value);
// Writes key into `file`; the line is `lineFormat` with key and value filled
// in (for example "%s=\"%s\"\n"); the format must hold exactly two %s (and
// optionally %%), nothing else that printf would expand, and no line break
// but a final one (added when missing). Negative on failure, else 0: a bad
// format is VLIBC_ERR_BAD_PARAMETER; an empty key, a key with '=' or with a
// blank or tab at either end (it would read back as another key), or a key
// or value with a line break is VLIBC_ERR_BAD_VALUE. The first line of the
// key is replaced and later duplicates dropped; a missing file is created
// with mode 0644; an existing file keeps its mode (and owner, as root).
int VLIBCFileSetKeyValue(const char* file, const char* key, const char* value,
                         const char* lineFormat);
// INI-style file: "[section]" lines, then key=value lines (quotes stripped).
// Negative: failure; 0: section or key absent; positive: value copied.
int VLIBCFileGetSectionValue(const char* file, const char* section, const char* key, char* value,
                             size_t size);

// ---- programs ----------------------------------------------------------
// Programs start through posix_spawn with the given argument vector: never a
// shell, never a PATH search. The child runs in a process group of its own,
// with every signal at its default disposition and none blocked, and holds
// no descriptor of the caller above 2. The time limit (exec_timeout) counts
// from the start; a run that outlives it has its process group killed with
// SIGKILL and fails. Error codes of a failed run: VLIBC_ERR_EXEC_START (not
// started: missing, not executable), VLIBC_ERR_EXEC_STATUS (non-zero exit),
// VLIBC_ERR_EXEC_SIGNAL (killed by a signal), VLIBC_ERR_EXEC_TIMEOUT.
//
// VLIBCExec: up to four arguments, the first null one ends the list.
// 0 when the program ran and exited with status 0, -1 otherwise.
int VLIBCExec(const char* program, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4);
// VLIBCExecl(program, option word, arg..., (char*)NULL). Option words are
// VLIBC_EXEC_QUIET and VLIBC_EXEC_KEEP. 0 on success, -1 on failure.
int VLIBCExecl(const char* program, int optionWord, ...);
// VLIBCPopen(program, "r", arg..., (char*)NULL): the program's standard
// output as a stream, or null on failure. Only mode "r" is supported. The
// time limit holds for reading too: a read that would wait past it kills
// the program's group and fails, so a program that never exits cannot hang
// its reader. The stream must be closed with VLIBCPclose (not fclose); it
// has no descriptor (fileno gives -1).
FILE* VLIBCPopen(const char* program, const char* mode, ...);
// Closes a stream of VLIBCPopen, waits for the program (within its time
// limit): 0 when it exited 0, -1 otherwise (a program killed for its time
// limit, or by SIGPIPE because output was left unread, included).
int VLIBCPclose(FILE* stream);

// Like fork(2) for background work: negative on failure, 0 in the new
// process, the new process's id in the caller. The new process is a task of
// the web-API framework's runner: not a child of the caller (it is
// reparented at once, so it never becomes a zombie), in a session of its
// own, holding none of the caller's descriptors but standard error, with
// standard input and output on /dev/null. Forked while a handler runs, it
// takes over that request's uploaded files, and it ends (status 0) when it
// returns from the handler.
pid_t VLIBCProcFork(void);
// True in a process made by VLIBCProcFork (or another task of the runner).
int VLIBCProcIsForkedChild(void);

// ---- directories -------------------------------------------------------
// VELDFSMkdirP(path, 0, 1, -1, -1, mode): creates `path` and its missing
// parents with exactly `mode` (the umask does not apply). Refuses (-1,
// VLIBC_ERR_UNSAFE_PATH) a path on which an existing directory is a
// symbolic link, is owned by a user other than root, the caller or `uid`,
// or is writable by others without the sticky bit; "/tmp" itself is fine.
// Other failures (a file in the way, a missing parent when createParents is
// 0): VLIBC_ERR_MKDIR; ".." components: VLIBC_ERR_BAD_PARAMETER. uid/gid
// other than -1 chown the directories created.
int VELDFSMkdirP(const char* path, int reserved, int createParents, int uid, int gid, mode_t mode);

// ---- services ----------------------------------------------------------
int VLIBServiceIsRunning(const char* service);  // non-zero when running
int VLIBServiceReload(const char* service);     // negative on failure

// ---- device facts ------------------------------------------------------
int VELDFanNumGet(void);  // fan_num; 0 when not described
// Serial numbers into `buf` of `size` bytes; negative on failure.
int VLIBGetSerialNumber(char* buf, int size);
int VLIBGetCustomSerialNumber(char* buf, int size);
int VLIBGetOriginalSerialNumber(char* buf, int size);
int VLIBGetOriginalCustomSerialNumber(char* buf, int size);
int VLIBCIsVTXO(void);      // non-zero on the virtual-machine edition
int VELDIsDockerTXO(void);  // 1 on the container edition, else 0
int VELDHAIsRunning(void);  // non-zero while high availability runs
// Hardware version text (the whole file, a trailing line feed kept) into
// `buf`; negative on failure.
int VeldHWVersionGet(char* buf, int size);

typedef struct _tag_veld_host_version_ {
  int major;
  int minor;
  int build;
  int update;  // 0 when the host runs no update
} VELD_HOST_VERSION;
// Container edition: the host's version; negative on failure.
int VELDDTXOGetHostVersion(VELD_HOST_VERSION* version);

// ---- volumes -----------------------------------------------------------
typedef struct _tag_veld_volume_info_ {
  int volumeNumber;
  int typeCode;          // 1, 2, 3, 7: data volumes; others are not
  char szMountPath[64];  // "/volume<N>"
  unsigned long long bytesAvail;
} VELD_VOLUME_INFO;
// VolumeAvailGet(0, bytes, &record, &index, 0): considers the described
// volumes in order and answers 1 with the record of the first whose mount
// path is mounted (a file system other than the root's) and has at least
// `bytes` available (statfs f_bavail * f_bsize), whatever its type code;
// 0 when none has or none is described; negative (VLIBC_ERR_BAD_VALUE) when
// the "volumes" fact is malformed. `index` receives the volume's position
// (from 0) and is left alone when the answer is not 1.
int VolumeAvailGet(int reserved, unsigned long long bytes, VELD_VOLUME_INFO* record, int* index,
                   int flags);

}  // extern "C"

// Settings reader: Def reads /etc.defaults/veldinfo.conf, Info reads
// /etc/veldinfo.conf. Each returns the key's value or `dflt`; the returned
// text stays valid while the reader lives.
class VeldConf {
 public:
  VeldConf();
  ~VeldConf();
  VeldConf(const VeldConf&) = delete;
  VeldConf& operator=(const VeldConf&) = delete;
  const char* Def(const char* key, const char* dflt);
  const char* Info(const char* key, const char* dflt);

 private:
  struct Impl;
  Impl* impl_;
};

#endif  // VELD_SYS_H_
