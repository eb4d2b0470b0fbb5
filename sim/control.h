// control.h: what the module has registered with the sim's kernel (its control device)
// and whether it is loaded; shared by the registration calls and the module entry points.
#pragma once
#include <string>

namespace sim {

struct ControlDeviceState {
	bool registered = false;
	unsigned int major = 0;
	unsigned int minors = 0;
	std::string name;
	int open_handles = 0;
	bool module_loaded = false;
	unsigned long loads = 0; // successful loads since the last reset
};

ControlDeviceState control_state();
void set_module_loaded(bool loaded);
void note_control_handle(int delta); // +1 on open, -1 on release

} // namespace sim
