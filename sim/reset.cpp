// reset.cpp: sim::reset(), a fresh kernel between tests, reporting what the last test
// left behind so that a fixture can fail on it.
#include "sim/block.h"
#include "sim/control.h"
#include "sim/reset.h"
#include "sim/sim.h"

namespace sim {

std::string reset()
{
	std::string left;
	ControlDeviceState control = control_state();
	if (control.module_loaded)
		left += "module still loaded\n";
	if (control.registered && !control.module_loaded)
		left += "control device still registered after unload\n";
	if (control.open_handles > 0)
		left += "control device handles still open\n";
	left += block_reset();
	reset_files();
	LiveObjects live = live_objects();
	if (live.total() > 0) {
		left += "live objects: " + std::to_string(live.kmalloc) + " kmalloc, " + std::to_string(live.slab_objects) +
			" slab objects, " + std::to_string(live.slab_caches) + " slab caches, " + std::to_string(live.pages) +
			" pages\n";
	}
	reset_memory();
	reset_lock_order();
	reset_log();
	reset_control_device();
	reset_symbols();
	reset_tasks();
	return left;
}

} // namespace sim
