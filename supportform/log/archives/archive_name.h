// Which files are the module's own debug bundle archives.
//
// `collect` packs its bundle into "<base>/SupportFormAttach<pid>.zip", where
// <base> is one of the temporary bases /root/@tmp, /tmp/@tmp or
// /volume<N>/@tmp. Only such archives are ever served, listed or deleted
// through the web APIs; work directories, their contents, the upload bundle
// debug.dat and anything else below a base are not.
#ifndef SF_ARCHIVE_NAME_H_
#define SF_ARCHIVE_NAME_H_

#include <string>

namespace supportform::logs {

// True when `resolved` (an absolute path without links, "." or "..", as
// realpath gives it) names a bundle archive: one of the bases above, then
// "/SupportFormAttach", one or more decimal digits and ".zip", with nothing
// after it. N is a volume number in plain decimal (no sign, no leading zero),
// as the device mounts its volumes. The rule looks at the text only; whether
// a file is there is the caller's to find out.
bool IsServableArchive(const std::string& resolved);

}  // namespace supportform::logs

#endif  // SF_ARCHIVE_NAME_H_
