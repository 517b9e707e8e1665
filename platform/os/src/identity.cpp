#include "veld/os/identity.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace veldos {
namespace {

int Failed() { return -errno; }

std::vector<gid_t> Sorted(std::vector<gid_t> groups) {
  std::sort(groups.begin(), groups.end());
  return groups;
}

}  // namespace

int ReadIdentity(Identity* out) {
  Identity id;
  if (getresuid(&id.ruid, &id.euid, &id.suid) != 0) return Failed();
  if (getresgid(&id.rgid, &id.egid, &id.sgid) != 0) return Failed();
  int count = getgroups(0, nullptr);
  if (count < 0) return Failed();
  id.groups.resize(static_cast<size_t>(count));
  if (count > 0) {
    count = getgroups(count, id.groups.data());
    if (count < 0) return Failed();
    id.groups.resize(static_cast<size_t>(count));
  }
  // umask can only be read by setting it.
  id.umask = umask(022);
  umask(id.umask);
  *out = std::move(id);
  return 0;
}

int SetEffectiveUid(uid_t uid) {
  return setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0 ? 0 : Failed();
}

int SetEffectiveGid(gid_t gid) {
  return setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) == 0 ? 0 : Failed();
}

IdentityScope::IdentityScope() { saved_ = ReadIdentity(&identity_) == 0; }

IdentityScope::~IdentityScope() {
  if (!saved_) return;
  int saved = errno;
  Restore();
  errno = saved;
}

int IdentityScope::BecomeUser(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    errno = rc != 0 ? rc : ENOENT;
    return -errno;
  }
  if (initgroups(entry.pw_name, entry.pw_gid) != 0) return Failed();
  if (setresgid(entry.pw_gid, entry.pw_gid, static_cast<gid_t>(-1)) != 0) return Failed();
  if (setresuid(uid, uid, 0) != 0) return Failed();
  return 0;
}

bool IdentityScope::Restored() const {
  Identity now;
  if (!saved_ || ReadIdentity(&now) != 0) return false;
  return now.ruid == identity_.ruid && now.euid == identity_.euid && now.suid == identity_.suid &&
         now.rgid == identity_.rgid && now.egid == identity_.egid && now.sgid == identity_.sgid &&
         Sorted(now.groups) == Sorted(identity_.groups) && now.umask == identity_.umask;
}

int IdentityScope::Restore() {
  if (!saved_) {
    errno = EINVAL;
    return -EINVAL;
  }
  Identity now;
  if (ReadIdentity(&now) != 0) return Failed();
  const Identity& was = identity_;
  bool usersDiffer = now.ruid != was.ruid || now.euid != was.euid || now.suid != was.suid;
  bool groupsDiffer = now.rgid != was.rgid || now.egid != was.egid || now.sgid != was.sgid ||
                      Sorted(now.groups) != Sorted(was.groups);
  int rc = 0;
  // Root first (allowed while a saved or real id is root), so that groups
  // and ids may change; the user ids come last.
  if ((usersDiffer || groupsDiffer) && now.euid != 0) {
    if (SetEffectiveUid(0) != 0 && rc == 0) rc = Failed();
  }
  if (Sorted(now.groups) != Sorted(was.groups) &&
      setgroups(was.groups.size(), was.groups.data()) != 0 && rc == 0) {
    rc = Failed();
  }
  if ((now.rgid != was.rgid || now.egid != was.egid || now.sgid != was.sgid) &&
      setresgid(was.rgid, was.egid, was.sgid) != 0 && rc == 0) {
    rc = Failed();
  }
  if ((usersDiffer || groupsDiffer) && setresuid(was.ruid, was.euid, was.suid) != 0 && rc == 0) {
    rc = Failed();
  }
  if (now.umask != was.umask) umask(was.umask);
  if (rc < 0) errno = -rc;
  return rc;
}

}  // namespace veldos
