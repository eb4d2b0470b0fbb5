// kernel_log.h: the driver's own reason for a refused snapshot start. The driver answers
// a failed start with an error number alone and writes why to the kernel log ("zsv:
// ERROR: device (254,16) is held by something other than a mounted file system."); the
// client marks the log before the start and reads what came after it from /dev/kmsg.
#pragma once
#include <string>
#include <vector>

namespace zsv {

class KernelLogMark {
public:
	// Marks the end of the log as it is now; a log that cannot be read yields no lines.
	explicit KernelLogMark(const std::string &path = "/dev/kmsg");
	~KernelLogMark();
	KernelLogMark(const KernelLogMark &) = delete;
	KernelLogMark &operator=(const KernelLogMark &) = delete;

	// The messages logged since the mark (or the last call), without their record headers.
	std::vector<std::string> read_new();

private:
	int fd_;
};

// The message text of one /dev/kmsg record ("6,812,4096123,-;text" and its key lines).
std::string kmsg_text(const std::string &record);

// The driver's first error line about device major:minor, without its prefix and final
// period; empty when there is none.
std::string driver_reason(const std::vector<std::string> &lines, unsigned major, unsigned minor);

// One line for a start the driver refused: what is wrong from its reason, and what to do.
std::string start_refusal(const std::string &device, const std::string &reason);

} // namespace zsv
