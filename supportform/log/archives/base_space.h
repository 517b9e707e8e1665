// How much room each place a bundle may be built in has: every data volume
// folder (/volumeN), then /root and /tmp, the directories whose "@tmp" the
// builders choose among.
#ifndef SF_BASE_SPACE_H_
#define SF_BASE_SPACE_H_

#include <json/json.h>

#include <string>

namespace supportform::logs {

// [{"path": BASE, "free": BYTES, "enough": BOOL}...]: BASE is the temporary
// base (the folder followed by "/@tmp", whether it exists yet or not), BYTES
// what its file system offers unprivileged users, "enough" when that is at
// least kBundleSpaceThreshold. A folder whose file system cannot be asked is
// left out.
Json::Value BaseSpaces();

// What the file system holding `dir` offers unprivileged users; -1 when it
// cannot be asked.
long long FreeBytesAt(const std::string& dir);

}  // namespace supportform::logs

#endif  // SF_BASE_SPACE_H_
