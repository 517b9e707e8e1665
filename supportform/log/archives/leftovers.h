// What builds that did not finish leave below the temporary bases.
//
// A builder works in "<base>/SupportFormAttach<pid>", <pid> being its own
// process. A build that failed keeps that work directory for inspection; a
// builder that was killed leaves it too, half collected or half masked. Such
// a directory is a leftover once its builder is gone: the bundle API lists
// and deletes it, and the expiry removes it with the old archives.
#ifndef SF_LEFTOVERS_H_
#define SF_LEFTOVERS_H_

#include <string>
#include <vector>

namespace supportform::logs {

// The work directory an archive is packed from (the archive without
// ".zip"), and the archive a work directory is packed into.
std::string WorkDirOfArchive(const std::string& archive);
std::string ArchiveOfWorkDir(const std::string& workDir);

// True when `resolved` (as realpath gives it) names a work directory by its
// text: a base, then "/SupportFormAttach" and decimal digits.
bool IsWorkDirName(const std::string& resolved);

// Every work directory directly in a temporary base now: a directory (not
// a link) whose path IsWorkDirName accepts and that is the device's own
// (ForeignOwnership; any other is logged and left out). Sorted by path.
std::vector<std::string> ListWorkDirs();

// True while the process named in the work directory's name lives (or a
// process of that number does: a reused number only keeps it longer).
bool BuilderAlive(const std::string& workDir);

// Bytes of the regular files below `dir`, links not followed.
long long TreeBytes(const std::string& dir);

// Removes `dir` with everything below it (links are removed, never
// followed). 0, or -1 when something stayed (logged by the caller).
int RemoveTree(const std::string& dir);

}  // namespace supportform::logs

#endif  // SF_LEFTOVERS_H_
