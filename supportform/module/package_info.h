// Reading installed packages' INFO files (/var/packages/<id>/INFO).
#ifndef SF_PACKAGE_INFO_H_
#define SF_PACKAGE_INFO_H_

#include <string>

// 0 with `value` set when the package's own INFO file (resolved path equal to
// the built one: no "..", links or extra slashes) has `key`; -1 otherwise,
// `value` unchanged. Only the path mismatch is logged.
int ReadPackageInfoKey(const std::string& pkgId, std::string& value, const std::string& key);

// 0 with `name` set from "displayname_<lang>", else "displayname"; -1 when
// neither is present, `name` unchanged. Callers pass ids from the listing of
// /var/packages only.
int GetPackageDisplayName(const std::string& pkgId, const std::string& lang, std::string& name);

#endif  // SF_PACKAGE_INFO_H_
