// progress_test.cpp: the progress line: bytes, share, rate and time left, redrawn in place on
// a terminal at most four times a second.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "tools/zsvctl/progress.h"

namespace zsv {
namespace {

TEST(ProgressLine, ShowsBytesShareRateAndTimeLeft)
{
	struct Case {
		std::uint64_t done, total;
		double seconds;
		const char *line;
	};
	constexpr std::uint64_t MiB = 1 << 20;
	const Case cases[] = {
		{0, 4096 * MiB, 0, "0 B / 4.0 GiB  0%  0 B/s  ETA --:--"},
		{1024 * MiB, 4096 * MiB, 8, "1.0 GiB / 4.0 GiB  25%  128.0 MiB/s  ETA 0:24"},
		{512, 1536, 1, "512 B / 1.5 KiB  33%  512 B/s  ETA 0:02"},
		{MiB, 8192 * MiB, 1, "1.0 MiB / 8.0 GiB  0%  1.0 MiB/s  ETA 2:16:31"},
		{4096 * MiB, 4096 * MiB, 32, "4.0 GiB / 4.0 GiB  100%  128.0 MiB/s  ETA 0:00"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(format_progress(c.done, c.total, c.seconds), c.line);
}

double fake_clock_now = 0;
double fake_clock() { return fake_clock_now; }

TEST(ProgressLine, OnATerminalRedrawsInPlaceAtMostFourTimesASecond)
{
	std::ostringstream shown;
	fake_clock_now = 100;
	Progress progress(shown, true, 4096, fake_clock);
	fake_clock_now = 101;
	progress.advance(1024);
	fake_clock_now = 101.1; // too soon for another redraw
	progress.advance(2048);
	fake_clock_now = 102;
	progress.advance(4096);
	progress.finish();
	EXPECT_EQ(shown.str(), "\r1.0 KiB / 4.0 KiB  25%  1.0 KiB/s  ETA 0:03   "
			       "\r4.0 KiB / 4.0 KiB  100%  2.0 KiB/s  ETA 0:00   "
			       "\r4.0 KiB / 4.0 KiB  100%  2.0 KiB/s  ETA 0:00   \n");
}

} // namespace
} // namespace zsv
