// module_state.h: module-wide state shared by the control commands, the unload and the IO threads.
#pragma once
#include "kapi.h"

// Serialises starts, stops, unload and the thread commands' session look-ups. Taken
// before session_list_lock, never after it.
extern kapi_semaphore_t workLock;
// Held by an IO thread while it decides to leave its loop.
extern kapi_semaphore_t session_work_lock;
// 1 once an unload ran: no session starts any more.
extern int shutdown_requested;
// Registered by the client, validated and stored; nothing calls it.
extern unsigned long get_task_ioprio_ptr;
