// The process's identity: real, effective and saved user and group ids, the
// supplementary groups and the umask; saved once and put back on leaving.
#ifndef VELD_OS_IDENTITY_H_
#define VELD_OS_IDENTITY_H_

#include <sys/types.h>

#include <vector>

#include "veld/os/status.h"

namespace veldos {

struct Identity {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::vector<gid_t> groups;
  mode_t umask = 022;
};

// The current identity.
Status ReadIdentity(Identity* out);

// Changes only the effective id (setresuid/setresgid with -1 for the real
// and saved ids). A failure is about "uid N" / "gid N".
Status SetEffectiveUid(uid_t uid);
Status SetEffectiveGid(gid_t gid);

// Saves the identity at construction and restores it when it goes, unless
// restored already. Switches inside the scope are the caller's.
class IdentityScope {
 public:
  IdentityScope();
  ~IdentityScope();
  IdentityScope(const IdentityScope&) = delete;
  IdentityScope& operator=(const IdentityScope&) = delete;

  // False when the identity could not be read (then nothing is restored).
  bool Saved() const { return saved_; }
  const Identity& SavedIdentity() const { return identity_; }

  // Becomes `uid` entirely: its supplementary groups and primary group
  // (real and effective), real and effective user; the saved user id stays
  // root, so that Restore can come back. Needs root.
  Status BecomeUser(uid_t uid);

  // Puts the saved identity back: effective root first where the saved ids
  // allow it (so that groups may change), then the groups, the group ids,
  // the user ids and the umask; a call is made only where something
  // differs. The first failure is returned; Restored() tells whether all
  // is back.
  Status Restore();
  bool Restored() const;

 private:
  Identity identity_;
  bool saved_ = false;
};

}  // namespace veldos

#endif  // VELD_OS_IDENTITY_H_
