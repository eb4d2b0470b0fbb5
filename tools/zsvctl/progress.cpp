// progress.cpp: the text of the progress line and its redraw with a carriage return.
#include "tools/zsvctl/progress.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace zsv {

// Turns a running byte count into a one-line report and redraws it in place. Callers pass advance
// the absolute count so far, not an increment; finish draws the last count whatever the interval.
// Rate and time left are averages since construction, on the clock passed in.
std::string format_bytes(double bytes)
{
	static constexpr const char *kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
	int unit = 0;
	// Stops at PiB, the last unit, so larger values just grow there.
	while (bytes >= 1024 && unit < 5) {
		bytes /= 1024;
		unit++;
	}
	char text[32];
	if (unit == 0)
		std::snprintf(text, sizeof text, "%.0f B", bytes);
	else
		std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
	return text;
}

std::string format_progress(std::uint64_t done, std::uint64_t total, double seconds)
{
	const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
	// An empty total counts as complete, which also avoids dividing by zero.
	const unsigned percent = total ? static_cast<unsigned>(done * 100 / total) : 100;
	std::string line = format_bytes(static_cast<double>(done)) + " / " + format_bytes(static_cast<double>(total)) +
			   "  " + std::to_string(percent) + "%  " + format_bytes(rate) + "/s  ETA ";
	// No rate means nothing to divide by, and with done past total the unsigned subtraction below
	// would wrap.
	if (rate <= 0 || done > total)
		return line + "--:--";
	const auto left = static_cast<unsigned long>(std::lround(static_cast<double>(total - done) / rate));
	char eta[32];
	// 3725 seconds gives 1:02:05, 21 seconds 0:21.
	if (left >= 3600)
		std::snprintf(eta, sizeof eta, "%lu:%02lu:%02lu", left / 3600, left / 60 % 60, left % 60);
	else
		std::snprintf(eta, sizeof eta, "%lu:%02lu", left / 60, left % 60);
	return line + eta;
}

double steady_seconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Progress::Progress(std::ostream &out, bool on_terminal, std::uint64_t total, double (*now)())
	: out_(out), on_terminal_(on_terminal), total_(total), now_(now), started_(now())
{
}

void Progress::draw(std::uint64_t done)
{
	// The trailing blanks wipe what a longer previous line left.
	out_ << '\r' << format_progress(done, total_, now_() - started_) << "   " << std::flush;
}

void Progress::advance(std::uint64_t done)
{
	// Kept even when drawing is skipped, because finish draws it.
	done_ = done;
	if (!on_terminal_)
		return;
	const double t = now_();
	// last_draw_ starts at -1, so the first call draws at once.
	if (last_draw_ >= 0 && t - last_draw_ < 0.25)
		return;
	last_draw_ = t;
	draw(done);
}

void Progress::finish()
{
	if (!on_terminal_)
		return;
	draw(done_);
	out_ << '\n' << std::flush;
}

} // namespace zsv
