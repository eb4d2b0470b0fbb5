// log_test.cpp: printk lines are captured with their level and text, one per call, and
// snprintf reports the length it wanted when the buffer is short.
#include <gtest/gtest.h>

#include "sim/sim.h"

namespace {

TEST(Log, EachPrintkIsOneCapturedLine)
{
	sim::reset();
	kapi_printk(KAPI_LOG_ERR, "%s: ERROR: ioctl command not found.\n", "zsv");
	kapi_printk(KAPI_LOG_INFO, "%s: INFO: %d %u %ld %lu %lld %llu %x", "zsv", -1, 2u, -3l, 4ul, -5ll, 6ull, 255u);
	std::vector<sim::LogLine> lines = sim::log_lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].level, KAPI_LOG_ERR);
	EXPECT_EQ(lines[0].text, "zsv: ERROR: ioctl command not found.");
	EXPECT_EQ(lines[1].text, "zsv: INFO: -1 2 -3 4 -5 6 ff");
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: ioctl command not found."));
	EXPECT_FALSE(sim::log_has(KAPI_LOG_INFO, "zsv: ERROR: ioctl command not found."));
	sim::clear_log();
	EXPECT_TRUE(sim::log_lines().empty());
}

TEST(Log, SnprintfCutsAndReportsTheWantedLength)
{
	char buf[8];
	EXPECT_EQ(kapi_snprintf(buf, sizeof buf, "zsv%d-%s", 12, "cow_zsv"), 13);
	EXPECT_STREQ(buf, "zsv12-c");
	EXPECT_EQ(kapi_snprintf(nullptr, 0, "%s", "abc"), 3);
}

} // namespace
