// session_commands.cpp: the commands that start and stop snapshot sessions and lend the driver
// its IO threads, and the stop of every session at unload. The handlers check the request,
// serialise on workLock and leave the work to the session, snapshot-device and IO-thread
// units.
#include "session_commands.h"
#include "snapshot_disk.h"
#include "module_state.h"
#include "io_thread.h"
#include "kernel_record.h"
#include "kstring.h"
#include "locks.h"
#include "log.h"
#include "session.h"

namespace {

constexpr unsigned IO_THREAD_START_TIMEOUT_MS = 30000;
constexpr int SNAPSHOT_STOP_ATTEMPTS = 5;
constexpr unsigned SNAPSHOT_STOP_RETRY_MS = 1000;
constexpr unsigned ZSV_PATH_LEN = sizeof(other_info::backing_file);

using request_copy = kernel_record<snap_shot_request>;

// The first steps of every command that carries a snap_shot_request.
bool load_request(const request_copy &request, unsigned long arg)
{
	if (!request.get()) {
		zsv_err("Could not allocate kernel snapshot request.\n");
		return false;
	}
	if (!request.copy_in(arg)) {
		zsv_err("Could not copy snapshot request from user space.\n");
		return false;
	}
	return true;
}

// Tell the client how many sessions run; logs a failed copy.
bool reply(const request_copy &request, unsigned long arg, int active_sessions)
{
	request->active_sessions = active_sessions;
	if (request.copy_out(arg))
		return true;
	zsv_err("Could not copy snapshot request to user space.\n");
	return false;
}

bool backing_file_in_use(const char *name)
{
	sem_guard list_guard(&session_list_lock);
	cow_session *cs;
	list_for_each_entry(cs, listed_sessions(), list) {
		if (zsv_strncmp(cs->other_info->backing_file, name, ZSV_PATH_LEN) == 0)
			return true;
	}
	return false;
}

// The oldest session on the list, or null.
cow_session *first_listed_session()
{
	sem_guard list_guard(&session_list_lock);
	return list_empty(listed_sessions()) ? nullptr : list_entry(listed_sessions()->next, cow_session, list);
}

// The checks and the start itself, under workLock: the started session, or null (logged).
cow_session *start_requested_session(snap_shot_request *request) ZSV_REQUIRES(workLock)
{
	if (session_count > ZSV_MAX_SESSIONS - 1) {
		zsv_err("Reached max simultaneous snapshots. Can not create new snapshots!\n");
		return nullptr;
	}
	if (request->major == ZSV_CLONE_MAJOR) {
		zsv_err("Can not take snapshot of Zesvane Device!\n");
		return nullptr;
	}
	if (shutdown_requested == 1) {
		zsv_err("Driver is currently not accepting new Zesvane sessions request.\n");
		return nullptr;
	}
	// An unterminated name matches no recorded one; session creation refuses it.
	if (zsv_terminated(request->backing_file, ZSV_PATH_LEN) && backing_file_in_use(request->backing_file)) {
		request->id = -2;
		zsv_err("Backing file `%s' is already in use by another active session.\n", request->backing_file);
		return nullptr;
	}
	cow_session *cs = new_cow_session(request);
	if (!cs) {
		zsv_err("could not create new session for device:(%d,%d).\n", request->major, request->minor);
		return nullptr;
	}
	zsv_info("starting new session on device:(%d,%d).\n", MAJOR(cs->dev), MINOR(cs->dev));
	if (start_cow_session(cs) != 0) {
		zsv_err("could not start new session for device:(%d,%d).\n", MAJOR(cs->dev), MINOR(cs->dev));
		// The client learns of no session either way: one kept stopping is logged there
		// and released by a later command.
		(void)withdraw_session(cs);
		return nullptr;
	}
	zsv_info("session started for device:(%d,%d) with session id: zsv%d\n", MAJOR(cs->dev), MINOR(cs->dev),
		 cs->clone_id);
	request->id = cs->clone_id;
	copy_snap_times(request, *cs->snap_info);
	request->mode |= STARTED;
	return cs;
}

} // namespace

int handle_ioctlStartZV(unsigned long)
{
	zsv_err("The zesvane or yfo-agent making this snapshot request is out of date. Please update to the latest "
		"version.\n");
	return -255;
}

int handle_ioctlStartZV2(unsigned long arg)
{
	request_copy request;
	if (!load_request(request, arg))
		return -1;
	if (!sem_down_interruptible(&workLock)) {
		reply(request, arg, read_once(&session_count));
		return -1;
	}
	sem_guard work_guard(&workLock, adopt_lock);
	// Those still pinned stay for a later command; this start does not depend on them.
	(void)release_stopped_sessions(false);
	cow_session *cs = start_requested_session(request.get());
	// The reply goes out before workLock is released, so that a session whose id the
	// client never learns is withdrawn before any other command can find it.
	if (!reply(request, arg, session_count)) {
		// The command fails whatever the withdrawal's outcome; one kept stopping is logged.
		if (cs)
			(void)withdraw_session(cs);
		return -1;
	}
	return cs ? 0 : -1;
}

int ioctl_stop_zsv_session(snap_shot_request *request)
{
	if (!sem_down_interruptible(&workLock))
		return 1;
	sem_guard work_guard(&workLock, adopt_lock);
	// Those still pinned stay for a later command; this stop does not depend on them.
	(void)release_stopped_sessions(false);
	const int id = request->id;
	if (bdev_stop_wait_flush(ZSV_CLONE_MAJOR, id) != 0) {
		zsv_err("Can not stop mounted zsv session zsv%d, please unmount and try again.\n", id);
		return 1;
	}
	cow_session *cs;
	{
		sem_guard list_guard(&session_list_lock);
		cs = get_cow_session_by_id(id);
		if (!cs)
			return 0;
		zsv_info("stopping zsv session zsv%d.\n", id);
	}
	// workLock keeps the session listed and alive until the withdrawal.
	const char *name = cs->other_info->backing_file;
	zsv_memcpy(request->backing_file, name, zsv_strnlen(name, ZSV_PATH_LEN - 1) + 1);
	if (withdraw_session(cs) != 0)
		return 1;
	zsv_info("zsv session zsv%d stopped.\n", id);
	return 0;
}

int handle_ioctlStopZV(unsigned long arg)
{
	request_copy request;
	if (!load_request(request, arg))
		return -1;
	const int stopped = ioctl_stop_zsv_session(request.get());
	request->active_sessions = read_once(&session_count);
	if (!request.copy_out(arg))
		return -1;
	return -stopped;
}

int bdev_stop_wait_flush(unsigned major, unsigned minor) ZSV_REQUIRES(workLock)
{
	for (int attempt = 0; attempt < SNAPSHOT_STOP_ATTEMPTS; attempt++) {
		// The snapshot device is written back through its disk, not through an open of
		// it: an open by a task outside the starting tree is refused, and the kernel
		// releases a refused open only when the task returns to user space. At module
		// removal that is after the module is gone, and the disk's last reference would
		// then call into freed code.
		if (!sync_snapshot_disk(static_cast<int>(minor)))
			zsv_warn_info("failed to get (%d, %d) block device: %ld\n", major, minor, -static_cast<long>(KAPI_ENXIO));
		if (blkdev_shutdown(minor) == 0)
			return 0;
		kapi_msleep(SNAPSHOT_STOP_RETRY_MS);
	}
	return 1;
}

int handle_SetCowFile(unsigned long arg)
{
	kernel_record<set_cow_file> request;
	if (!request.get()) {
		zsv_err("Could not allocate set file request.\n");
		return 1;
	}
	if (!request.copy_in(arg))
		zsv_err("Could not copy set file requset from user space.\n");
	return 1;
}

int handel_RunIOThread(unsigned long arg)
{
	q9_thread_info ti = {};
	if (kapi_copy_from_user(&ti, arg, sizeof ti)) {
		zsv_err("Could not get session ID from user space.\n");
		return 1;
	}
	runIOThread(ti);
	return 0;
}

int handle_ioctlThreadWaitTimeout(unsigned long arg)
{
	request_copy request;
	if (!load_request(request, arg))
		return -1;
	const int id = request->id;
	cow_session *cs;
	{
		sem_guard work_guard(&workLock);
		sem_guard list_guard(&session_list_lock);
		cs = get_cow_session_by_id(id);
		if (!cs)
			return -1;
		inc_users(cs);
	}
	const int started = kapi_wait_for_completion_timeout(&cs->thread_info->io_thread_done, IO_THREAD_START_TIMEOUT_MS);
	if (!started)
		zsv_err("Backing thread for session %d did not start after %d msecs!\n", id, IO_THREAD_START_TIMEOUT_MS);
	dec_users(cs);
	return started ? 0 : -1;
}

int handle_ioctlNoThreadShutdown(unsigned long arg)
{
	request_copy request;
	if (!load_request(request, arg))
		return -1;
	{
		sem_guard work_guard(&workLock);
		sem_guard list_guard(&session_list_lock);
		cow_session *cs = get_cow_session_by_id(request->id);
		if (!cs || atomic_read(&cs->thread_info->io_threads_started) > 0)
			return 0;
		invalidate_session(cs, "NO THREADS");
		zsv_err("zesvane session zsv%d had no threads running, shutting down!\n", cs->clone_id);
	}
	// The command fails either way: the session had no thread. A stop that fails logs why.
	(void)ioctl_stop_zsv_session(request.get());
	return -1;
}

int stop_all_zsv_sessions()
{
	// workLock is held, and every change to the list is made under it.
	while (cow_session *cs = first_listed_session()) {
		const int id = cs->clone_id;
		if (bdev_stop_wait_flush(ZSV_CLONE_MAJOR, id) != 0) {
			zsv_err("Can not stop mounted zsv session zsv%d, please unmount and try again.\n", id);
			zsv_err("could not stop all zsv sessions!\n");
			return 1;
		}
		zsv_info("stopping zsv session zsv%d.\n", id);
		if (withdraw_session(cs) != 0)
			break;
		zsv_info("zsv session zsv%d stopped.\n", id);
	}
	// Unload frees what such sessions still point at (containers, tables, the code their
	// threads return into): it waits for them, and gives up while one is still held.
	if (release_stopped_sessions(true) != 0) {
		zsv_err("could not stop all zsv sessions!\n");
		return 1;
	}
	return 0;
}
