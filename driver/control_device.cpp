// control_device.cpp: the control device's open and release, the dispatcher that turns an
// ioctl code into a command, and the query commands: version, session lists and count,
// device lookup, the per-session strings, and the two kernel-function addresses.
#include "control_device.h"

#include "atomic.h"
#include "module_state.h"
#include "session_commands.h"
#include "module_load.h"
#include "change_records.h"
#include "io_thread.h"
#include "kernel_record.h"
#include "kstring.h"
#include "locks.h"
#include "log.h"
#include "interposer.h"
#include "change_tracking.h"
#include "session.h"
#include "zsvdriver.h"

// Open handles of the control device.
static atomic_t users;

void reset_control_users() { atomic_set(&users, 0); }

int cow_open(void)
{
	atomic_inc(&users);
	return 0;
}

int cow_release(void)
{
	// The last handle is gone: nobody fetches change records any more, so the history of
	// every tracked device is broken.
	if (atomic_dec_and_test(&users)) {
		clear_all_cts();
		safe_flush_changed_records();
	}
	return 0;
}

static int handle_ioctlGetVersion(unsigned long arg)
{
	version_info version{ZSV_VERSION_MAJOR, ZSV_VERSION_MINOR, ZSV_VERSION_MAINT, ZSV_VERSION_BUILD};
	if (kapi_copy_to_user(arg, &version, sizeof(version))) {
		zsv_err("Could not copy version info to user space.\n");
		return -1;
	}
	return 0;
}

static int handle_ioctlGetZVListCount(unsigned long arg)
{
	int count = 0;
	{
		sem_guard guard(&session_list_lock);
		cow_session *cs;
		list_for_each_entry(cs, listed_sessions(), list)
			count++;
	}
	return kapi_copy_to_user(arg, &count, sizeof(count)) ? -1 : 0;
}

static void fill_session_entry(session_list *entry, cow_session *cs)
{
	entry->id = cs->clone_id;
	copy_snap_times(entry, *cs->snap_info);
	entry->block_size = cs->blk_size;
	entry->mode = cs->mode;
	entry->error = is_error(cs);
}

// Fill at most max entries from the session list, oldest session first.
static void fill_session_list(session_list *entries, int max)
{
	sem_guard guard(&session_list_lock);
	int n = 0;
	cow_session *cs;
	list_for_each_entry(cs, listed_sessions(), list) {
		if (n >= max)
			break;
		fill_session_entry(&entries[n++], cs);
	}
}

static int handle_ioctlGetZVList(unsigned long arg)
{
	const unsigned long bytes = ZSV_MAX_SESSIONS * sizeof(session_list);
	auto *entries = static_cast<session_list *>(kapi_kzalloc(bytes, KAPI_GFP_KERNEL));
	if (!entries) {
		zsv_err("Could not allocate session list.\n");
		return -1;
	}
	int result = 0;
	if (kapi_copy_from_user(entries, arg, bytes)) {
		result = -1;
	} else {
		fill_session_list(entries, ZSV_MAX_SESSIONS);
		if (kapi_copy_to_user(arg, entries, bytes)) {
			zsv_err("Could not copy session list to user space.\n");
			result = -1;
		}
	}
	kapi_kfree(entries);
	return result;
}

static int handle_ioctlGetZVList2(unsigned long arg)
{
	session_list_request request{};
	if (kapi_copy_from_user(&request, arg, sizeof(request))) {
		zsv_err("Could not copy session list requset from user space.\n");
		return -1;
	}
	if (request.size == 0)
		return 0;
	session_list *entries = nullptr;
	unsigned long bytes = 0;
	if (request.size > 0) {
		bytes = static_cast<unsigned long>(request.size) * sizeof(session_list);
		// The client picks the size: one too large for the allocator is refused quietly,
		// not with the kernel's allocation warning.
		entries = static_cast<session_list *>(kapi_kzalloc(bytes, KAPI_GFP_KERNEL | KAPI_GFP_NOWARN));
	}
	if (!entries) {
		zsv_err("Could not allocate session list.\n");
		return -1;
	}
	fill_session_list(entries, request.size);
	int result = kapi_copy_to_user(reinterpret_cast<unsigned long>(request.sl), entries, bytes) ? -1 : 0;
	kapi_kfree(entries);
	return result;
}

static int handle_ioctlGetZVDev(unsigned long arg)
{
	kernel_record<snap_shot_request> request;
	if (!request.get()) {
		zsv_err("Could not allocate kernel snapshot request.\n");
		return -1;
	}
	if (!request.copy_in(arg)) {
		zsv_err("Could not copy snapshot request from user space.\n");
		return -1;
	}
	bool found = false;
	{
		sem_guard guard(&session_list_lock);
		cow_session *cs;
		list_for_each_entry(cs, listed_sessions(), list) {
			if (MAJOR(cs->dev) == static_cast<unsigned>(request->major) &&
			    MINOR(cs->dev) == static_cast<unsigned>(request->minor)) {
				request->id = cs->clone_id;
				found = true;
				break;
			}
		}
	}
	if (!found)
		return -1;
	if (!request.copy_out(arg)) {
		zsv_err("Could not copy snapshot request to user space.\n");
		return -1;
	}
	return 0;
}

// The three per-session strings, filled into the reply while the session list is held.
enum class session_string { device_path, backing_file, error };

// Copy a terminated field with its NUL; the bytes after it keep what the client sent.
static void copy_field(char *to, const char *field, size_t size)
{
	size_t len = zsv_strnlen(field, size);
	if (len == size)
		len = size - 1; // never unterminated in the reply
	zsv_memcpy(to, field, len);
	to[len] = 0;
}

static int fill_session_string(get_string *reply, session_string which)
{
	sem_guard guard(&session_list_lock);
	cow_session *cs = get_cow_session_by_id(reply->id);
	if (!cs) {
		if (which != session_string::error)
			return -1;
		zsv_memset(reply->string, 0, sizeof(reply->string));
		copy_field(reply->string, "NO ERROR", sizeof("NO ERROR"));
		return 0;
	}
	switch (which) {
	case session_string::device_path:
		copy_field(reply->string, cs->other_info->device_path, sizeof(cs->other_info->device_path));
		break;
	case session_string::backing_file:
		copy_field(reply->string, cs->other_info->backing_file, sizeof(cs->other_info->backing_file));
		break;
	case session_string::error:
		zsv_memset(reply->string, 0, ZSV_ERROR_MSG_LEN);
		if (cs->errorMsg)
			zsv_memcpy(reply->string, cs->errorMsg, ZSV_ERROR_MSG_LEN);
		break;
	}
	return 0;
}

static int handle_session_string(unsigned long arg, session_string which)
{
	kernel_record<get_string> reply;
	if (!reply.get()) {
		zsv_err("Could not allocate string.\n");
		return -1;
	}
	if (!reply.copy_in(arg)) {
		zsv_err("Could not copy string request from user space.\n");
		return -1;
	}
	const int result = fill_session_string(reply.get(), which);
	if (!reply.copy_out(arg)) {
		zsv_err("Could not copy string erquest to user space.\n");
		return -1;
	}
	return result;
}

// A kernel function address handed in by the client: the name the kernel must give it,
// and the command's own error lines.
struct function_address {
	const char *symbol;
	void (*log_copy_failed)();
	void (*log_zero)();
	void (*log_mismatch)(const char *name, const char *symbol);
};

// Write addr as the kernel's "%ps" does for an address no symbol holds: "0x" and its hex digits.
static void format_raw_address(char *buf, unsigned long size, unsigned long addr)
{
	char digits[2 + 16 + 1];
	int n = 0;
	digits[n++] = '0';
	digits[n++] = 'x';
	int shift = 60;
	while (shift > 0 && !((addr >> shift) & 0xf))
		shift -= 4;
	for (; shift >= 0; shift -= 4)
		digits[n++] = "0123456789abcdef"[(addr >> shift) & 0xf];
	digits[n] = 0;
	kapi_snprintf(buf, size, "%s", digits);
}

// Copy in and check an address: 0 and *addr when the kernel names it exactly fa.symbol at
// offset 0, else the command's negative result, logged.
static int read_function_address(unsigned long arg, const function_address &fa, unsigned long *addr)
{
	if (kapi_copy_from_user(addr, arg, sizeof(*addr))) {
		fa.log_copy_failed();
		return -KAPI_ENOMEM;
	}
	if (!*addr) {
		fa.log_zero();
		return -KAPI_EINVAL;
	}
	char name[256] = {};
	unsigned long offset = 0;
	if (!kapi_lookup_symbol(*addr, name, sizeof(name), &offset))
		format_raw_address(name, sizeof(name), *addr);
	if (zsv_strncmp(name, fa.symbol, sizeof(name)) != 0 || offset != 0) {
		fa.log_mismatch(name, fa.symbol);
		return -KAPI_EINVAL;
	}
	return 0;
}

static int handle_ioctlSetDefaultRequestFnAbs(unsigned long arg)
{
	static constexpr function_address fa = {
		"blk_mq_submit_bio",
		[] { zsv_err("could not copy default_request_fn_addr from user space.\n"); },
		[] { zsv_err("invalid default request function address\n"); },
		[](const char *name, const char *symbol) {
			zsv_err("invalid default request fn (%s) instead of (%s)\n", name, symbol);
		},
	};
	unsigned long addr;
	int result = read_function_address(arg, fa, &addr);
	if (result)
		return result;
	// The block layer calls this function indirectly; with indirect-branch tracking on, an
	// entry without ENDBR64 would fault on the first bio of a multi-queue disk.
	if (kapi_ibt_enforced() && !kapi_code_begins_with_endbr(addr)) {
		zsv_err("refusing blk_mq_submit_bio: it does not begin with ENDBR64 and indirect branch tracking is "
			"enforced (multi-queue disks need the kernel booted with ibt=off)\n");
		return -KAPI_EINVAL;
	}
	write_once(&default_request_fn, reinterpret_cast<kapi_submit_bio_fn>(addr));
	zsv_info("setting default request function\n");
	return 0;
}

static int handle_ioctlSetGetTaskIoprioFn(unsigned long arg)
{
	static constexpr function_address fa = {
		"__get_task_ioprio",
		[] { zsv_err("could not copy get_task_ioprio_addr from user space.\n"); },
		[] { zsv_err("invalid __get_task_ioprio function address\n"); },
		[](const char *name, const char *symbol) {
			zsv_err("invalid get_task_ioprio fn (%s) instead of (%s)\n", name, symbol);
		},
	};
	unsigned long addr;
	int result = read_function_address(arg, fa, &addr);
	if (result)
		return result;
	write_once(&get_task_ioprio_ptr, addr);
	zsv_info("setting get_task_ioprio function\n");
	return 0;
}

int cow_ioctl(unsigned int cmd, unsigned long arg)
{
	// Every command reaches into the kernel's block layer or hands it function addresses.
	if (!kapi_current_capable_sys_admin()) {
		zsv_err("ioctl command 0x%x refused: CAP_SYS_ADMIN required.\n", cmd);
		return -1;
	}
	switch (cmd) {
	case ZSV_GetVersion:
		return handle_ioctlGetVersion(arg);
	case ZSV_GetZVListCount:
		return handle_ioctlGetZVListCount(arg);
	case ZSV_GetZVList:
		return handle_ioctlGetZVList(arg);
	case ZSV_GetZVList2:
		return handle_ioctlGetZVList2(arg);
	case ZSV_GetZVDev:
		return handle_ioctlGetZVDev(arg);
	case ZSV_GetDevPath:
		return handle_session_string(arg, session_string::device_path);
	case ZSV_GetBackingFile:
		return handle_session_string(arg, session_string::backing_file);
	case ZSV_GetSessionError:
		return handle_session_string(arg, session_string::error);
	case ZSV_SetDefaultRequestFnAbs:
		return handle_ioctlSetDefaultRequestFnAbs(arg);
	case ZSV_SetGetTaskIoprioFn:
		return handle_ioctlSetGetTaskIoprioFn(arg);
	case ZSV_GetChangedRecords:
		return handle_ioctlGetChangedRecords(arg);
	case ZSV_GetChangedRecordsV2:
		return handle_ioctlGetChangedRecordsV2(arg);
	case ZSV_UnblockChangeRecords:
		return handle_ioctlUnblockChangeRecords(arg);
	case ZSV_ErrorCTS:
		return handle_ioctlErrorCTS(arg);
	case ZSV_StartZV:
		return handle_ioctlStartZV(arg);
	case ZSV_StartZV2:
		return handle_ioctlStartZV2(arg);
	case ZSV_StopZV:
		return handle_ioctlStopZV(arg);
	case ZSV_SetCowFile:
		return handle_SetCowFile(arg);
	case ZSV_RunIOThread:
		return handel_RunIOThread(arg);
	case ZSV_ThreadWaitTimeout:
		return handle_ioctlThreadWaitTimeout(arg);
	case ZSV_NoThreadShutdown:
		return handle_ioctlNoThreadShutdown(arg);
	case ZSV_ListLokcs:
		return handle_ioctlListLokcs(arg);
	case ZSV_Unload:
		return handle_ioctlUnload(arg);
	default:
		zsv_err("ioctl command not found.\n");
		return -1;
	}
}

long cow_ioctl_unlocked(struct file *, unsigned int cmd, unsigned long arg)
{
	return cow_ioctl(cmd, arg);
}
