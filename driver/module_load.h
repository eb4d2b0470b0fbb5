// module_load.h: module load and unload (zsv_init and zsv_exit are declared in kapi.h).
#pragma once

// Stop everything; 0 when all was shut down, 1 when a session could not be stopped.
[[nodiscard]] int zsv_unload();
[[nodiscard]] int handle_ioctlUnload(unsigned long arg);
