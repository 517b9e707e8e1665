// Settings writes of the service handlers: one key of /etc/veldinfo.conf,
// written as root inside one critical-section block (the process's
// effective ids are switched for the length of the write only). The write is
// attempted even when the switch fails; the result is the write's own,
// negative on failure.
#ifndef SF_INFO_WRITE_H_
#define SF_INFO_WRITE_H_

namespace supportform::service {

// key="value" through VLIBCINFOSetKeyValue.
int SetInfoKeyAsRoot(const char* key, const char* value);

// The key's line in the form "%s=\"%s\"\n" through VLIBCFileSetKeyValue.
int SetInfoLineAsRoot(const char* key, const char* value);

}  // namespace supportform::service

#endif  // SF_INFO_WRITE_H_
