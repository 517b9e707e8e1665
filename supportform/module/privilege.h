// Switching the process's effective user and group to root for one settings
// write, and back. Only effective ids change (setresuid/setresgid with -1
// for the real and saved ids); every change is logged with facility LOG_AUTH.
//
// Block form, around single writes in the handlers:
//   int ret;
//   ENTERCriticalSection;
//   ret = VLIBCINFOSetKeyValue(key, value);
//   LEAVECriticalSection;
// The body runs whether or not the switch succeeded. Each half leaves errno
// at 1 (EPERM) when one of its calls failed and at 0 otherwise.
//
// Scope form, in the support channel code:
//   IF_RUN_AS(0, 0) { ret = VLIBCINFOSetKeyValue(key, value); }
// The body runs only when the switch succeeded; leaving the scope by any
// path, an exception included, restores the saved identity.
#ifndef SF_PRIVILEGE_H_
#define SF_PRIVILEGE_H_

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "module/sf_log.h"

namespace supportform {

void CriticalSectionEnter(const char* file, int line, uid_t savedUid, gid_t savedGid);
void CriticalSectionLeave(const char* file, int line, uid_t savedUid, gid_t savedGid);

// The IF_RUN_AS scope object; fields in this order.
class RunAs {
 public:
  RunAs(uid_t uid, gid_t gid, const char* file, int line);
  ~RunAs();
  RunAs(const RunAs&) = delete;
  RunAs& operator=(const RunAs&) = delete;
  // For the IF_RUN_AS loop: true once, and only when the switch succeeded.
  bool ShouldRun() const { return entered_ && !ran_; }
  void MarkRan() { ran_ = true; }
  bool Entered() const { return entered_; }

 private:
  uid_t savedUid_;
  gid_t savedGid_;
  std::string file_;
  int line_;
  std::string name_;
  bool entered_;
  bool ran_ = false;
};

}  // namespace supportform

#define ENTERCriticalSection              \
  do {                                    \
    const uid_t sfSavedEuid_ = geteuid(); \
    const gid_t sfSavedEgid_ = getegid(); \
  ::supportform::CriticalSectionEnter(SF_SOURCE_UNIT, __LINE__, sfSavedEuid_, sfSavedEgid_)

#define LEAVECriticalSection                                                                 \
  ::supportform::CriticalSectionLeave(SF_SOURCE_UNIT, __LINE__, sfSavedEuid_, sfSavedEgid_); \
  }                                                                                          \
  while (0)

#define IF_RUN_AS(uid, gid)                                                   \
  for (::supportform::RunAs sfRunAs_((uid), (gid), SF_SOURCE_UNIT, __LINE__); \
       sfRunAs_.ShouldRun(); sfRunAs_.MarkRan())

// "[" code file ":" line "]" of the system library's last failure, decimal.
std::string VLIBErrorString();

#endif  // SF_PRIVILEGE_H_
