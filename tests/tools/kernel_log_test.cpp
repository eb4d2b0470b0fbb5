// kernel_log_test.cpp: the driver's reason for a refused start read from kernel log
// records, and the one line made of it.
#include <gtest/gtest.h>

#include "tools/zsvctl/kernel_log.h"

namespace zsv {
namespace {

// These tests follow a refused start from raw log record to the line the user reads. kmsg_text
// cuts the message out of a record, driver_reason picks the driver's error about one device, and
// start_refusal turns that into advice. Each step gets fixed text, so its result does not depend
// on the machine's own log.
TEST(KernelLog, RecordsGiveTheirMessageText)
{
	EXPECT_EQ(kmsg_text("3,812,4096123,-;zsv: ERROR: please check that the device (254,16) is mounted!\n"),
		  "zsv: ERROR: please check that the device (254,16) is mounted!");
	// The indented lines after the first newline are the record's properties, not part of its
	// message.
	EXPECT_EQ(kmsg_text("6,813,4096200,c;text\n SUBSYSTEM=block\n DEVICE=+block:vda\n"), "text");
}

TEST(KernelLog, TheDriversFirstErrorAboutTheDeviceIsItsReason)
{
	// The first three lines each miss on one point: another device, not an error, not the
	// driver's. The last two both fit, and the earlier one wins, without its prefix and final full
	// stop.
	const std::vector<std::string> lines = {
		"zsv: ERROR: device (254,32) is held by something other than a mounted file system.",
		"zsv: INFO: device (254,16) has a session",
		"EXT4-fs (vdb): error (254,16)",
		"zsv: ERROR: device (254,16) is held by something other than a mounted file system.",
		"zsv: ERROR: could not allocate new cow session for (254,16).",
	};
	EXPECT_EQ(driver_reason(lines, 254, 16), "device (254,16) is held by something other than a mounted file system");
	EXPECT_EQ(driver_reason(lines, 254, 1), "") << "(254,1) is not (254,16)";
	EXPECT_EQ(driver_reason({}, 254, 16), "");
}

TEST(KernelLog, AKnownReasonBecomesWhatToDo)
{
	struct Case {
		std::string reason;
		std::string line;
	};
	const Case cases[] = {
		{"please check that the device (254,16) is mounted",
		 "cannot snapshot /dev/vdb: its file system is not mounted; mount it first (the driver: please check that the "
		 "device (254,16) is mounted)"},
		{"device (254,16) is held by something other than a mounted file system",
		 "cannot snapshot /dev/vdb: it is held by something other than a mounted file system (a device-mapper or md "
		 "device on it, swap, an exclusive open); snapshot the device that carries the mounted file system instead "
		 "(the driver: device (254,16) is held by something other than a mounted file system)"},
		{"could not freeze block device (254,16)",
		 "cannot snapshot /dev/vdb: its file system could not be frozen; see the kernel log ('dmesg') and try again "
		 "(the driver: could not freeze block device (254,16))"},
		{"could not allocate new cow session for (254,16)",
		 "cannot snapshot /dev/vdb: the driver refused it: could not allocate new cow session for (254,16)"},
	};
	// The first three reasons are recognised and get advice with the driver's words in brackets;
	// the last falls back to quoting the driver alone.
	for (const Case &c : cases)
		EXPECT_EQ(start_refusal("/dev/vdb", c.reason), c.line);
}

TEST(KernelLog, AMarkSeesNothingOfALogItCannotRead)
{
	KernelLogMark mark("/nonexistent/kmsg");
	EXPECT_TRUE(mark.read_new().empty());
}

} // namespace
} // namespace zsv
