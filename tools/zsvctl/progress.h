// progress.h: the progress line of a long copy (bytes done of the total, rate, time left),
// redrawn in place on a terminal and silent elsewhere, so logs and pipes stay clean.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>

namespace zsv {

// "1.5 GiB / 4.0 GiB  37%  120.0 MiB/s  ETA 0:21" for done of total bytes after seconds.
std::string format_progress(std::uint64_t done, std::uint64_t total, double seconds);
// 1536 -> "1.5 KiB"; below 1 KiB in bytes ("512 B").
std::string format_bytes(double bytes);

class Progress {
public:
	// out receives the line only when on_terminal; now() gives seconds on a steady clock.
	Progress(std::ostream &out, bool on_terminal, std::uint64_t total, double (*now)());
	void advance(std::uint64_t done); // redraws at most a few times a second
	void finish();                     // the final line, ended with a newline

private:
	void draw(std::uint64_t done);

	std::ostream &out_;
	bool on_terminal_;
	std::uint64_t total_;
	double (*now_)();
	double started_;
	double last_draw_ = -1;
	std::uint64_t done_ = 0;
};

double steady_seconds();

} // namespace zsv
