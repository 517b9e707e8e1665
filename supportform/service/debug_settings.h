// Readers of the device debug settings kept in /etc/veldinfo.conf. They
// never fail: what cannot be read counts as off / 0.
#ifndef SF_DEBUG_SETTINGS_H_
#define SF_DEBUG_SETTINGS_H_

namespace supportform::service {

// True when the settings flag `key` holds "yes"; absent or any other value
// is off.
bool IsInfoFlagOn(const char* key);

}  // namespace supportform::service

// hibernation_debug_level as a decimal number; 0 when absent, unreadable or
// not starting with a number.
int GetHibernationDebugLevel();

// enable_fan_debug read as hexadecimal ("0x03" on, "0x00" off); false when
// absent, unreadable or no number.
bool IsFanDebugEnabled();

#endif  // SF_DEBUG_SETTINGS_H_
