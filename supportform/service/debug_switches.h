// The four device debug switches. Each compares the wanted state with the
// stored one first and does nothing (result 0) when they match; otherwise it
// runs the facility's program and records the new state in
// /etc/veldinfo.conf, each write as root in its own critical-section block.
// Results are negative on failure.
#ifndef SF_DEBUG_SWITCHES_H_
#define SF_DEBUG_SWITCHES_H_

// Raised kernel log level (kern_log_max): program first, key after it
// succeeded; reloads veldrelayd when it runs. Returns the key write's result.
int SetLogLevelUp(bool on);

// Hibernation debugging (enable_hibernation_debug, hibernation_debug_level):
// keys first, then the program, whose failure is only logged. 0 or -1.
int SetHibernationDebug(bool on, int level);

// Periodic system status dump (sys_stat_dump): program first, key after it
// succeeded. Returns the key write's result.
int SetSysStatDump(bool on);

// Fan debugging (enable_fan_debug "0x03"/"0x00"): key first, then the
// program. Returns the program run's result, or the failed write's.
int SetFanDebug(bool on);

#endif  // SF_DEBUG_SWITCHES_H_
