// control_device.h: the control device's file operations, the command dispatcher and the
// query commands (version, session lists and count, device lookup, per-session strings,
// the two kernel-function addresses).
#pragma once
#include "kapi.h"

// Dispatch one command; the result is the ioctl's return value.
[[nodiscard]] int cow_ioctl(unsigned int cmd, unsigned long arg);
// At load: no handle is open.
void reset_control_users();
