// device_transport.h: the transport over the real control device node. The driver makes
// no node of its own, so opening creates it (character device 120:0, mode 0600) when it is
// missing and the module is loaded; without the module nothing is created.
#pragma once
#include <memory>
#include <string>

#include "tools/client/result.h"
#include "tools/client/transport.h"

namespace zsv {

inline constexpr const char *kControlNodePath = "/dev/zsvdriver";

// Whether the running kernel has the control device registered (the module is loaded), as
// proc_devices ("/proc/devices") lists it; true when that cannot be read.
bool driver_loaded(const std::string &proc_devices = "/proc/devices");

// The load identity of the module as the kernel shows it: the boot's id (proc's
// sys/kernel/random/boot_id) and the inode of the module's own sysfs folder
// (sys's module/zsvdriver), which sysfs creates anew at each load with a number it does not
// hand out again in that boot. Empty when either cannot be read.
std::string module_load_identity(const std::string &proc = "/proc", const std::string &sys = "/sys");

// Opens the control device at path, creating the node when missing and the module is
// loaded (as proc_devices says). A node that exists but
// is not character device 120:0 is refused rather than sent commands.
Result<std::unique_ptr<Transport>> open_control_node(const std::string &path = kControlNodePath,
						     const std::string &proc_devices = "/proc/devices");

} // namespace zsv
