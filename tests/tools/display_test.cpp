// display_test.cpp: the text forms zsvctl prints: UTC times, intervals, mode names.
#include <gtest/gtest.h>

#include <sstream>

#include "driver/zsvdriver.h"
#include "tools/zsvctl/display.h"

namespace zsv {
namespace {

// Pins the exact text of three formatters with tables of inputs and expected strings; each test
// loops over its table, so a new case is one more row.
TEST(Display, TimesAreUtc)
{
	const std::pair<unsigned long, const char *> cases[] = {
		{0, "1970-01-01T00:00:00Z"},
		{951782400, "2000-02-29T00:00:00Z"},
		{1766402405, "2025-12-22T11:20:05Z"},
	};
	for (const auto &[seconds, text] : cases)
		EXPECT_EQ(format_time(seconds), text);
}

TEST(Display, IntervalsKeepEveryNanosecond)
{
	const std::pair<Interval, const char *> cases[] = {
		{{0, 0}, "0.000000000s"},
		{{0, 1}, "0.000000001s"},
		{{12, 999999999}, "12.999999999s"},
	};
	for (const auto &[interval, text] : cases)
		EXPECT_EQ(format_interval(interval), text);
}

TEST(Display, ModeBitsByNameAndUnknownBitsInHex)
{
	// Bits without a name follow the named ones in hex. The last row sets only the sign bit, which
	// must print as 0x80000000 and not as a negative value.
	const std::pair<int, const char *> cases[] = {
		{0, "none"},
		{CTS, "CTS"},
		{CTS | STARTED | USER_SPACE_FILE, "CTS|STARTED|USER_SPACE_FILE"},
		{USER_SPACE_FILE | 0x10, "USER_SPACE_FILE|0x10"},
		{static_cast<int>(0x80000000u), "0x80000000"},
	};
	for (const auto &[mode, text] : cases)
		EXPECT_EQ(format_mode(mode), text) << mode;
}

} // namespace
} // namespace zsv
