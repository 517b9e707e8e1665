// The names of this device that a masked bundle must not show.
#ifndef VELD_MASK_DEVICE_TERMS_H_
#define VELD_MASK_DEVICE_TERMS_H_

#include <vector>

#include "text_masker.h"

namespace veldmask {

// Reads, from the device itself:
//   host names  the kernel's (gethostname) and /etc/hostname, each without
//               its domain part
//   domains     the domain part of those names, and the "domain" and
//               "search" names of /etc/resolv.conf
//   serials     the serial number, custom serial number and both of this
//               unit's original ones, through the system library
//   users       /etc/passwd entries with ids 1000 to 65533 (people, not the
//               system's own accounts such as root or daemon, whose names
//               are ordinary words in logs)
//   groups      /etc/group entries in the same id range
//   shares      the shared folders of /etc/samba/smb.conf: each section's
//               name (but [global], [homes], [printers], [print$]) and the
//               last name of its "path"
// Every name matches in any case, and in its other spellings
// (term_spellings.h).
// What cannot be read is simply not among the terms.
std::vector<Term> DeviceTerms();

}  // namespace veldmask

#endif  // VELD_MASK_DEVICE_TERMS_H_
