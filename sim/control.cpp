// control.cpp: registration of the control character device (its major, minors and name)
// and the module's loaded state; the device's file operations are reached through
// module.cpp.
#include <mutex>

#include "driver/kapi.h"
#include "sim/context.h"
#include "sim/control.h"
#include "sim/reset.h"

namespace sim {
namespace {
// One lock covers the registration, the loaded flag and the handle count, so a snapshot never
// mixes two updates.
struct Control {
	std::mutex lock;
	ControlDeviceState state;
};

Control &control()
{
	// Built on first use, which also works for a caller that runs during static initialisation.
	static Control c;
	return c;
}
} // namespace

ControlDeviceState control_state()
{
	std::lock_guard<std::mutex> g(control().lock);
	// The copy is made before the guard unlocks, so the caller's state does not change later.
	return control().state;
}

void set_module_loaded(bool loaded)
{
	std::lock_guard<std::mutex> g(control().lock);
	control().state.module_loaded = loaded;
	// Unloading leaves the count alone: load, unload, load gives 2.
	if (loaded)
		control().state.loads++;
}

void note_control_handle(int delta)
{
	std::lock_guard<std::mutex> g(control().lock);
	control().state.open_handles += delta;
}

void reset_control_device()
{
	std::lock_guard<std::mutex> g(control().lock);
	control().state = ControlDeviceState{};
}

} // namespace sim

extern "C" {

int kapi_register_control_device(unsigned int major, unsigned int minors, const char *name)
{
	sim::might_sleep("register_chrdev_region");
	std::lock_guard<std::mutex> g(sim::control().lock);
	sim::ControlDeviceState &s = sim::control().state;
	// There is a single slot: a second registration fails even with another major or name, and
	// leaves the first as it was.
	if (s.registered)
		return -KAPI_EBUSY;
	s.registered = true;
	s.major = major;
	s.minors = minors;
	s.name = name;
	return 0;
}

void kapi_unregister_control_device(unsigned int major, unsigned int minors, const char *name)
{
	sim::might_sleep("unregister_chrdev_region");
	std::lock_guard<std::mutex> g(sim::control().lock);
	sim::ControlDeviceState &s = sim::control().state;
	// The arguments must match the registration exactly. Afterwards the old major, minors and name
	// stay in the state, so they mean something only while registered is true.
	if (!s.registered || s.major != major || s.minors != minors || s.name != name)
		sim::die("unregister of a control device that is not registered so");
	s.registered = false;
}

} // extern "C"
