/*
 * Takes snapshots of a process's credentials (user and group ids, supplementary groups, umask),
 * switches them and puts them back. An IdentityScope reads the identity when it is built,
 * BecomeUser changes it, and Restore, called directly or by the destructor, compares the current
 * state with the snapshot and resets what differs. The way back relies on root staying reachable
 * through a real or saved user id of 0.
 */
#include "veld/os/identity.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace veldos {
namespace {

constexpr char kCannotRead[] = "cannot read the identity";
constexpr char kCannotSwitch[] = "cannot switch to";
constexpr char kCannotRestore[] = "cannot restore the identity";

std::string UidName(uid_t uid) { return "uid " + std::to_string(uid); }
std::string GidName(gid_t gid) { return "gid " + std::to_string(gid); }

std::vector<gid_t> Sorted(std::vector<gid_t> groups) {
  std::sort(groups.begin(), groups.end());
  return groups;
}

}  // namespace

Status ReadIdentity(Identity* out) {
  Identity id;
  if (getresuid(&id.ruid, &id.euid, &id.suid) != 0) return Status::Error(errno, kCannotRead, "");
  if (getresgid(&id.rgid, &id.egid, &id.sgid) != 0) return Status::Error(errno, kCannotRead, "");
  int count = getgroups(0, nullptr);
  if (count < 0) return Status::Error(errno, kCannotRead, "");
  id.groups.resize(static_cast<size_t>(count));
  if (count > 0) {
    count = getgroups(count, id.groups.data());
    if (count < 0) return Status::Error(errno, kCannotRead, "");
    id.groups.resize(static_cast<size_t>(count));
  }
  // umask can only be read by setting it.
  id.umask = umask(022);
  umask(id.umask);
  *out = std::move(id);
  return Status();
}

Status SetEffectiveUid(uid_t uid) {
  // -1 leaves the real and saved ids as they are, so a process that drops its effective id can
  // still switch back.
  if (setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0) return Status();
  return Status::Error(errno, kCannotSwitch, UidName(uid));
}

Status SetEffectiveGid(gid_t gid) {
  if (setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) == 0) return Status();
  return Status::Error(errno, kCannotSwitch, GidName(gid));
}

IdentityScope::IdentityScope() { saved_ = ReadIdentity(&identity_).Ok(); }

IdentityScope::~IdentityScope() {
  if (!saved_) return;
  // Keeps the caller's errno, since the destructor may run while an error is on its way out and a
  // failing Restore sets errno.
  int saved = errno;
  Restore().IgnoreError();
  errno = saved;
}

Status IdentityScope::BecomeUser(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  // entry.pw_name points into buf, so buf has to live until initgroups has run.
  std::vector<char> buf(16384);
  int rc = getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    return Status::Error(rc != 0 ? rc : ENOENT, kCannotSwitch, UidName(uid));
  }
  // Groups go first, while the process still has root's rights; after setresuid to an ordinary
  // uid, setting them would be refused. The saved user id becomes 0 so that Restore can regain
  // root.
  if (initgroups(entry.pw_name, entry.pw_gid) != 0 ||
      setresgid(entry.pw_gid, entry.pw_gid, static_cast<gid_t>(-1)) != 0 ||
      setresuid(uid, uid, 0) != 0) {
    return Status::Error(errno, kCannotSwitch, UidName(uid));
  }
  return Status();
}

bool IdentityScope::Restored() const {
  Identity now;
  if (!saved_ || !ReadIdentity(&now).Ok()) return false;
  return now.ruid == identity_.ruid && now.euid == identity_.euid && now.suid == identity_.suid &&
         now.rgid == identity_.rgid && now.egid == identity_.egid && now.sgid == identity_.sgid &&
         Sorted(now.groups) == Sorted(identity_.groups) && now.umask == identity_.umask;
}

Status IdentityScope::Restore() {
  if (!saved_) return Status::Error(EINVAL, kCannotRestore, "");
  Identity now;
  Status read = ReadIdentity(&now);
  if (!read.Ok()) return read;
  const Identity& was = identity_;
  bool usersDiffer = now.ruid != was.ruid || now.euid != was.euid || now.suid != was.suid;
  bool groupsDiffer = now.rgid != was.rgid || now.egid != was.egid || now.sgid != was.sgid ||
                      Sorted(now.groups) != Sorted(was.groups);
  Status first;
  // Keeps only the first failure but lets the later steps run, so one refused call does not leave
  // the rest unrestored.
  auto note = [&first](bool failed, std::string subject) {
    if (failed && first.Ok()) first = Status::Error(errno, kCannotRestore, std::move(subject));
  };
  // Root first (allowed while a saved or real id is root), so that groups
  // and ids may change; the user ids come last.
  if ((usersDiffer || groupsDiffer) && now.euid != 0) {
    note(!SetEffectiveUid(0).Ok(), UidName(0));
  }
  if (Sorted(now.groups) != Sorted(was.groups)) {
    note(setgroups(was.groups.size(), was.groups.data()) != 0, "groups");
  }
  if (now.rgid != was.rgid || now.egid != was.egid || now.sgid != was.sgid) {
    note(setresgid(was.rgid, was.egid, was.sgid) != 0, GidName(was.egid));
  }
  // Runs for a difference in groups alone too, because the switch to root above may have changed
  // the effective id. After BecomeUser(1000) from plain root the ids are 1000/1000/0; the
  // effective id goes to 0, groups are reset, and this call sets 0/0/0.
  if (usersDiffer || groupsDiffer) {
    note(setresuid(was.ruid, was.euid, was.suid) != 0, UidName(was.euid));
  }
  if (now.umask != was.umask) umask(was.umask);
  if (!first.Ok()) errno = first.Errno();
  return first;
}

}  // namespace veldos
