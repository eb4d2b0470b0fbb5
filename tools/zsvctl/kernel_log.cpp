// kernel_log.cpp: /dev/kmsg read without blocking from the end it had at the mark: each
// read returns one record, EAGAIN once none is left, EPIPE when the ring overwrote records
// (reading goes on from the oldest one kept).
#include "tools/zsvctl/kernel_log.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zsv {
namespace {

// Turns the driver's kernel log messages into one line for the user. A KernelLogMark must be
// created before the start is attempted, and read_new afterwards returns the message texts that
// followed. driver_reason picks the line about the device out of them, and start_refusal matches
// that reason against the advice table. Failing to open the log is no error; it just yields no
// lines and so no reason.
constexpr const char *kDriverError = "zsv: ERROR: ";
constexpr std::size_t kRecordMax = 8192; // a record is at most this long

struct Advice {
	const char *driver_says; // a part of the driver's line
	const char *problem;     // what it means for the administrator
	const char *remedy;
};

// Searched from the top, and the first part found in the reason decides. The parts must match the
// driver's wording; a reason without a match gets the general line of start_refusal.
const Advice kAdvice[] = {
	{"held by something other than a mounted file system",
	 "it is held by something other than a mounted file system (a device-mapper or md device on it, swap, an "
	 "exclusive open)",
	 "snapshot the device that carries the mounted file system instead"},
	{"is mounted", "its file system is not mounted", "mount it first"},
	{"check that the device", "its file system is not mounted", "mount it first"},
	{"block size", "its file system's block size is not supported", "snapshot an ext4 or XFS file system"},
	{"could not freeze", "its file system could not be frozen", "see the kernel log ('dmesg') and try again"},
	{"blk_mq_submit_bio", "the driver cannot pass this disk's I/O on here",
	 "boot the kernel with ibt=off (see the README)"},
};

} // namespace

KernelLogMark::KernelLogMark(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
{
	if (fd_ >= 0)
		::lseek(fd_, 0, SEEK_END);
}

KernelLogMark::~KernelLogMark()
{
	if (fd_ >= 0)
		::close(fd_);
}

std::vector<std::string> KernelLogMark::read_new()
{
	std::vector<std::string> lines;
	if (fd_ < 0)
		return lines;
	std::string record(kRecordMax, '\0');
	for (;;) {
		const ssize_t n = ::read(fd_, record.data(), record.size());
		// After EPIPE the next read continues with the oldest record kept, so lost records do not
		// end the reading.
		if (n < 0 && (errno == EINTR || errno == EPIPE))
			continue;
		// EAGAIN is the normal end; any other error also ends the reading and keeps the lines
		// gathered so far.
		if (n <= 0)
			return lines;
		lines.push_back(kmsg_text(record.substr(0, static_cast<std::size_t>(n))));
	}
}

// For "6,1,2,-;hi\n" the semicolon is at 7 and the newline at 10, so the two characters from 8 are
// returned: "hi". A record without a semicolon comes back whole.
std::string kmsg_text(const std::string &record)
{
	const std::size_t start = record.find(';');
	if (start == std::string::npos)
		return record;
	const std::size_t end = record.find('\n', start);
	return record.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::string driver_reason(const std::vector<std::string> &lines, unsigned major, unsigned minor)
{
	// The parentheses are part of the search, so that (254,1) does not match a line about
	// (254,16).
	std::string device = "(";
	device.append(std::to_string(major)).append(",").append(std::to_string(minor)).append(")");
	for (const std::string &line : lines) {
		const std::size_t at = line.find(kDriverError);
		if (at == std::string::npos || line.find(device) == std::string::npos)
			continue;
		// Also drops whatever stands before the prefix in the line.
		std::string reason = line.substr(at + std::char_traits<char>::length(kDriverError));
		while (!reason.empty() && (reason.back() == '.' || reason.back() == '!' || reason.back() == ' '))
			reason.pop_back();
		return reason;
	}
	return {};
}

std::string start_refusal(const std::string &device, const std::string &reason)
{
	for (const Advice &advice : kAdvice)
		if (reason.find(advice.driver_says) != std::string::npos)
			return "cannot snapshot " + device + ": " + advice.problem + "; " + advice.remedy + " (the driver: " +
			       reason + ")";
	// An unknown reason is passed on as it is, so the user still sees what the driver said.
	return "cannot snapshot " + device + ": the driver refused it: " + reason;
}

} // namespace zsv
