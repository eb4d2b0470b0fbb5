// guest_support.h: what the guest programs share: the control node, a reader of the kernel
// log (/dev/kmsg) from a point in time on, and line matching for its messages.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "driver/zsvdriver.h"

namespace guest {

constexpr const char *kControlPath = "/dev/zsvdriver";
constexpr const char *kNotFound = "zsv: ERROR: ioctl command not found.";

// Makes the control node when it is missing, as a client does.
inline void ensure_control_node()
{
	struct stat st {};
	if (::stat(kControlPath, &st) != 0)
		::mknod(kControlPath, S_IFCHR | 0600, makedev(ZSV_CONTROL_MAJOR, 0));
}

// The address of a text symbol in /proc/kallsyms, 0 when absent.
inline unsigned long kallsyms_address(const std::string &name)
{
	std::ifstream kallsyms("/proc/kallsyms");
	std::string line;
	while (std::getline(kallsyms, line)) {
		std::istringstream fields(line);
		std::string address, type, symbol;
		fields >> address >> type >> symbol;
		if (symbol == name && (type == "T" || type == "t"))
			return std::stoul(address, nullptr, 16);
	}
	return 0;
}

// Indirect branch tracking is enforced when the kernel kept the CPU's "ibt" flag.
inline bool ibt_enforced()
{
	std::ifstream cpuinfo("/proc/cpuinfo");
	std::string line;
	while (std::getline(cpuinfo, line))
		if (line.rfind("flags", 0) == 0)
			return (line + " ").find(" ibt ") != std::string::npos;
	return false;
}

// The kernel log from the moment of construction on: each read returns the messages logged
// since the previous one, without their prefix of level and time.
class KernelLog {
public:
	KernelLog() : fd_(::open("/dev/kmsg", O_RDONLY | O_NONBLOCK)) { ::lseek(fd_, 0, SEEK_END); }
	~KernelLog() { ::close(fd_); }
	KernelLog(const KernelLog &) = delete;
	KernelLog &operator=(const KernelLog &) = delete;

	std::vector<std::string> read_new()
	{
		std::vector<std::string> lines;
		char record[8192];
		for (;;) {
			ssize_t n = ::read(fd_, record, sizeof(record) - 1);
			if (n < 0 && errno == EPIPE)
				continue; // records were overwritten; go on with the next one
			if (n <= 0)
				break;
			record[n] = '\0';
			const char *text = std::strchr(record, ';');
			std::string line = text ? text + 1 : record;
			lines.push_back(line.substr(0, line.find('\n')));
		}
		return lines;
	}

private:
	int fd_;
};

inline bool contains(const std::vector<std::string> &lines, const std::string &line)
{
	for (const std::string &l : lines)
		if (l == line)
			return true;
	return false;
}

inline std::string joined(const std::vector<std::string> &lines)
{
	std::string all;
	for (const std::string &l : lines)
		all += "  " + l + "\n";
	return all;
}

// The result of one ioctl as the client sees it, and what the driver logged meanwhile.
struct Reply {
	int result;
	int error;
	std::vector<std::string> log;
	bool unknown() const { return contains(log, kNotFound); }
};

inline Reply call(int fd, unsigned long cmd, void *arg)
{
	KernelLog log;
	errno = 0;
	int result = ::ioctl(fd, cmd, arg);
	int error = errno;
	return {result, error, log.read_new()};
}

} // namespace guest

