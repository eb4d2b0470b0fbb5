// module_load.cpp: module load and unload. Load builds every piece of module-wide state
// afresh (a module may be loaded again in the same kernel), unload stops the sessions and
// change tracking and releases the tables; removal also closes the control device.
#include "module_load.h"

#include "backing_file_blocks.h"
#include "chunk_extent.h"
#include "snapshot_disk.h"
#include "module_state.h"
#include "session_commands.h"
#include "control_device.h"
#include "change_records.h"
#include "origin_write.h"
#include "io_thread.h"
#include "locks.h"
#include "log.h"
#include "interposer.h"
#include "change_tracking.h"
#include "session.h"
#include "zsvdriver.h"

kapi_semaphore_t workLock;
kapi_semaphore_t session_work_lock;
int shutdown_requested;
unsigned long get_task_ioprio_ptr;

static const char CONTROL_DEVICE_NAME[] = "zsvdriver";
constexpr unsigned CONTROL_MINORS = 256;

int zsv_init(void)
{
	if (!extent_init_slabs()) {
		zsv_err("Failed to initialize spbm slabs!\n");
		return -1;
	}
	kapi_sema_init(&workLock, 1, "workLock");
	kapi_sema_init(&session_work_lock, 1, "session_work_lock");
	init_session_registry();
	init_own_blocks();
	reset_control_users();
	shutdown_requested = 0;
	get_task_ioprio_ptr = 0;

	if (init_sb_hash()) {
		zsv_err("Could not initialize submit_bio hash!\n");
		goto free_slabs;
	}
	// Without its cache no change record could be queued; a load that cannot track changes
	// must not look healthy.
	if (init_record_queue())
		goto free_hash;
	if (init_held_writes())
		goto free_cache;
	if (clone_init())
		goto free_held_writes;
	if (kapi_register_control_device(ZSV_CONTROL_MAJOR, CONTROL_MINORS, CONTROL_DEVICE_NAME)) {
		zsv_err("could not register char device\n");
		goto free_held_writes;
	}
	zsv_info("zsv driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", ZSV_VERSION_MAJOR, ZSV_VERSION_MINOR,
		 ZSV_VERSION_MAINT, ZSV_VERSION_BUILD, KAPI_NR_CPUS);
	return 0;

free_held_writes:
	exit_held_writes();
free_cache:
	destroy_record_queue();
free_hash:
	free_sb_hash();
free_slabs:
	extent_destory_slabs();
	zsv_err("failed to initialize zsv driver\n");
	return -1;
}

// Drop change tracking, wake and empty the record queue, and give every intercepted disk
// its own table back: after the sessions stopped, or at removal when some could not be.
static void release_tracking_and_tables() ZSV_REQUIRES(workLock)
{
	stop_all_cts();
	unblock_record_waiters();
	shutdown_flush_changed_recores();
	free_sb_hash();
}

int zsv_unload()
{
	sem_guard guard(&workLock);
	shutdown_requested = 1;
	if (stop_all_zsv_sessions())
		return 1;
	release_tracking_and_tables();
	extent_destory_slabs();
	zsv_info("zsv driver has been shutdown.\n");
	return 0;
}

int handle_ioctlUnload(unsigned long)
{
	return -zsv_unload();
}

void zsv_exit(void)
{
	if (zsv_unload()) {
		// Removal cannot fail, yet a session is still running. Its disk must not keep calling
		// an interceptor that is about to vanish: restore every intercepted disk's own table.
		zsv_err("removing the driver with sessions still running: restoring every intercepted disk\n");
		sem_guard guard(&workLock);
		release_tracking_and_tables();
	}
	kapi_unregister_control_device(ZSV_CONTROL_MAJOR, CONTROL_MINORS, CONTROL_DEVICE_NAME);
	clone_exit();
	// Every session is gone, so no copy is left to park a write; the last parked ones are
	// submitted before the worker goes.
	exit_held_writes();
	destroy_record_queue();
	zsv_info("driver unloaded.\n");
}
