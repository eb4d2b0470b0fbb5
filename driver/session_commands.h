// session_commands.h: the session and thread commands: start, stop, set backing file, run
// and wait for the IO thread, and shutting down a session that has no thread.
#pragma once
#include "locks.h"
#include "module_state.h"
#include "zsvdriver.h"

[[nodiscard]] int handle_ioctlStartZV(unsigned long arg);
int handle_ioctlStartZV2(unsigned long arg);
[[nodiscard]] int handle_ioctlStopZV(unsigned long arg);
[[nodiscard]] int handle_SetCowFile(unsigned long arg);
[[nodiscard]] int handel_RunIOThread(unsigned long arg);
[[nodiscard]] int handle_ioctlThreadWaitTimeout(unsigned long arg);
[[nodiscard]] int handle_ioctlNoThreadShutdown(unsigned long arg);
[[nodiscard]] int ioctl_stop_zsv_session(snap_shot_request *request); // 0 stopped (or no such session), 1 not
[[nodiscard]] int bdev_stop_wait_flush(unsigned major, unsigned minor) ZSV_REQUIRES(workLock); // 0 the snapshot device is gone, 1 busy
[[nodiscard]] int stop_all_zsv_sessions() ZSV_REQUIRES(workLock); // unload: 0, or 1 when a session could not be stopped
