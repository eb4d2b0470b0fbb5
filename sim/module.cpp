// module.cpp: how insmod, rmmod and a client's open, ioctl and close of the control device
// enter the driver in the sim. Unload is refused while something holds the module, as the
// kernel's module reference count would; no entry may return to user space holding a lock.
#include "driver/kapi.h"
#include "sim/control.h"
#include "sim/file.h"
#include "sim/lock_order.h"
#include "sim/reset.h"
#include "sim/sim.h"

namespace sim {

struct ControlFile {
	struct file file;
};

int load_module()
{
	if (control_state().module_loaded)
		return -17; // -EEXIST, as insmod of a loaded module
	TaskScope insmod(task_create("insmod", current()));
	int result = zsv_init();
	require_no_locks_held("module init");
	if (result == 0)
		set_module_loaded(true);
	return result;
}

unsigned long module_load_number()
{
	const ControlDeviceState state = control_state();
	return state.module_loaded ? state.loads : 0;
}

int unload_module()
{
	ControlDeviceState state = control_state();
	if (!state.module_loaded)
		return -2; // -ENOENT, as rmmod of a module that is not loaded
	if (state.open_handles > 0 || open_snapshot_disks() > 0)
		return -KAPI_EBUSY;
	TaskScope rmmod(task_create("rmmod", current()));
	zsv_exit();
	require_no_locks_held("module exit");
	set_module_loaded(false);
	return 0;
}

ControlFile *open_control()
{
	if (!control_state().registered)
		return nullptr;
	int opened = cow_open();
	require_no_locks_held("open");
	if (opened < 0)
		return nullptr;
	note_control_handle(1);
	return new ControlFile;
}

long ioctl(ControlFile *handle, unsigned int cmd, unsigned long arg)
{
	long result = cow_ioctl_unlocked(&handle->file, cmd, arg);
	require_no_locks_held("ioctl");
	return result;
}

void close(ControlFile *handle)
{
	cow_release();
	require_no_locks_held("release");
	note_control_handle(-1);
	delete handle;
}

} // namespace sim
