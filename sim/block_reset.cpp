// block_reset.cpp: the block layer back to its boot state between tests, reporting what
// the last test left behind: open devices, removed disks still referenced, live bios (leaked, or still in flight), disks
// the driver did not delete and put, majors it did not unregister, bio deferrals it did not
// destroy.
#include "sim/block_internal.h"
#include "sim/reset.h"

namespace sim {

std::string block_reset()
{
	completions_resume();
	completions_drain();
	completions_stop();
	std::string report = device_report();
	report += bio_leak_report();
	report += driver_disks_report_and_free();
	report += driver_modules_report_and_clear();
	report += majors_report();
	report += deferral_report();
	report += memory_disks_destroy_all();
	majors_clear();
	snapshot_disks_reset();
	return report;
}

int open_snapshot_disks() { return open_driver_disks(); }

} // namespace sim
