#include "module/privilege.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <veld/os/identity.h>
#include <veld/sys.h>

namespace {

const int kAuthInfo = LOG_AUTH | LOG_INFO;
const int kAuthErr = LOG_AUTH | LOG_ERR;
const int kAuthCrit = LOG_AUTH | LOG_CRIT;

// strerror_r comes in two flavours; both overloads give the text to print.
[[maybe_unused]] const char* ErrorText(int result, const char* buf) {
  return result == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }

// Which id a switch call changes; the text follows "set" in the messages.
enum class Id { kUser, kGroup };

const char* IdWord(Id which) { return which == Id::kUser ? "resuid" : "resgid"; }

// Every switch changes only the effective id (-1 for the real and saved).
veldos::Status SetEffective(Id which, int id) {
  return which == Id::kUser ? veldos::SetEffectiveUid(static_cast<uid_t>(id))
                            : veldos::SetEffectiveGid(static_cast<gid_t>(id));
}

void LogSwitched(const char* file, int line, Id which, int id) {
  syslog(kAuthInfo, "%s:%d WARNING: set%s(%d, %d, %d)", file, line, IdWord(which), -1, id, -1);
}

// Logs the failed call with the text of `err`.
void LogSwitchFailed(const char* file, int line, Id which, int id, int err) {
  char buf[1024];
  memset(buf, 0, sizeof(buf));
  const char* text = ErrorText(strerror_r(err, buf, sizeof(buf)), buf);
  syslog(kAuthErr, "%s:%d ERROR: set%s(%d, %d, %d) [%s]", file, line, IdWord(which), -1, id, -1,
         text);
}

// One call of the block form: switches, logs the outcome (the success line
// only when `warnOnSuccess`), and on failure logs `blockName`'s error line
// and leaves errno at 1. Returns false on failure.
bool BlockSwitch(const char* file, int line, Id which, int id, bool warnOnSuccess,
                 const char* blockName) {
  if (!SetEffective(which, id).Ok()) {
    LogSwitchFailed(file, line, which, id, errno);
    syslog(kAuthErr, "%s:%d ERROR: %s", file, line, blockName);
    errno = EPERM;
    return false;
  }
  // The success line always shows the switch to root, whatever id was set.
  if (warnOnSuccess) LogSwitched(file, line, which, 0);
  return true;
}

}  // namespace

namespace supportform {

void CriticalSectionEnter(const char* file, int line, uid_t savedUid, gid_t savedGid) {
  const char* kBlock = "ENTERCriticalSection";
  if (savedGid != 0 && !BlockSwitch(file, line, Id::kGroup, 0, true, kBlock)) return;
  if (savedUid != 0 && !BlockSwitch(file, line, Id::kUser, 0, true, kBlock)) return;
  errno = 0;
}

void CriticalSectionLeave(const char* file, int line, uid_t savedUid, gid_t savedGid) {
  const char* kBlock = "LEAVECriticalSection";
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // Back to root first so that the group may be changed.
  if (uid != savedUid && !BlockSwitch(file, line, Id::kUser, 0, true, kBlock)) return;
  if (gid != savedGid &&
      !BlockSwitch(file, line, Id::kGroup, static_cast<int>(savedGid), savedGid == 0, kBlock)) {
    return;
  }
  if (uid != savedUid &&
      !BlockSwitch(file, line, Id::kUser, static_cast<int>(savedUid), savedUid == 0, kBlock)) {
    return;
  }
  errno = 0;
}

RunAs::RunAs(uid_t uid, gid_t gid, const char* file, int line)
    : savedUid_(geteuid()),
      savedGid_(getegid()),
      file_(file ? file : ""),
      line_(line),
      name_("IF_RUN_AS"),
      entered_(false) {
  bool ok = true;
  if (savedUid_ == 0) {
    if (savedGid_ != gid) ok = SetEffective(Id::kGroup, static_cast<int>(gid)).Ok();
    if (ok && uid != 0) ok = SetEffective(Id::kUser, static_cast<int>(uid)).Ok();
  } else {
    // Root first: only root may pick any group.
    ok = SetEffective(Id::kUser, 0).Ok();
    if (ok && savedGid_ != gid) ok = SetEffective(Id::kGroup, static_cast<int>(gid)).Ok();
    if (ok) ok = SetEffective(Id::kUser, static_cast<int>(uid)).Ok();
  }
  if (!ok) {
    syslog(kAuthErr, "%s:%d ERROR: %s(%d, %d)", file_.c_str(), line_, name_.c_str(),
           static_cast<int>(uid), static_cast<int>(gid));
    return;
  }
  entered_ = true;
}

RunAs::~RunAs() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  const bool restoreGroup = savedGid_ != static_cast<gid_t>(-1) && savedGid_ != gid;
  bool ok = true;
  if (uid == savedUid_) {
    if (restoreGroup) ok = SetEffective(Id::kGroup, static_cast<int>(savedGid_)).Ok();
  } else {
    if (uid != 0) ok = SetEffective(Id::kUser, 0).Ok();
    if (ok && restoreGroup) ok = SetEffective(Id::kGroup, static_cast<int>(savedGid_)).Ok();
    if (ok && savedUid_ != static_cast<uid_t>(-1))
      ok = SetEffective(Id::kUser, static_cast<int>(savedUid_)).Ok();
  }
  if (!ok) {
    syslog(kAuthCrit, "%s:%d ERROR: ~%s(%d, %d)", file_.c_str(), line_, name_.c_str(),
           static_cast<int>(savedUid_), static_cast<int>(savedGid_));
  }
}

}  // namespace supportform

std::string VLIBErrorString() {
  const char* file = VLIBCErrorGetFile();
  return "[" + std::to_string(VLIBCErrGet()) + (file ? file : "") + ":" +
         std::to_string(VLIBCErrorGetLine()) + "]";
}
