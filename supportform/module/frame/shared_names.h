// Files, keys and programs that more than one subsystem of the support
// centre uses, named once. Each subsystem's own names live in its folder's
// names header; this one is for what subsystems and both modules share.
#ifndef SUPPORTFORM_SHARED_NAMES_H_
#define SUPPORTFORM_SHARED_NAMES_H_

namespace supportform {

// The support centre's own settings file: the form's keys and the bundles'
// maximum age.
inline constexpr char kModuleSettingsFile[] = "/etc/veld/supportform.conf";

// Installed packages, one directory each, named by package id, with the
// package's settings file in it.
inline constexpr char kPackagesDir[] = "/var/packages";
inline constexpr char kPackageInfoFile[] = "INFO";

// Keys of a package's INFO file that hold its display name:
// "displayname_" + language code, else "displayname".
inline constexpr char kDisplayNameKey[] = "displayname";
inline constexpr char kDisplayNameLanguagePrefix[] = "displayname_";

// Keys of a package's INFO file that name its log collectors: the program
// that collects its logs, and the value handed to the package whitelist
// collector. A package with either is a log source.
inline constexpr char kLogCollectorKey[] = "log_collector";
inline constexpr char kLogWhitelistKey[] = "log_whitelist";

// Key of kModuleSettingsFile: the base URL of the vendor account service
// used when the account library has none configured (for example
// "https://account.example"); no built-in value.
inline constexpr char kDefaultAccountUrlKey[] = "default_account_url";

// The support server's create endpoint, after the account service's base
// URL.
inline constexpr char kSupportCreatePath[] = "/api/support/txo/create";

// Removes a bundle's work directory tree.
inline constexpr char kRemoveProgram[] = "/bin/rm";

}  // namespace supportform

#endif  // SUPPORTFORM_SHARED_NAMES_H_
