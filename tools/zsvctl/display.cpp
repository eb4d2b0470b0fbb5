// display.cpp: text forms of times, intervals and mode bits.
#include "tools/zsvctl/display.h"

#include <cstdio>
#include <ctime>

#include "driver/zsvdriver.h"

namespace zsv {

// A time whose year does not fit struct tm makes gmtime_r return null; the plain number of seconds
// is returned then, so the caller gets a text either way.
std::string format_time(unsigned long seconds)
{
	std::time_t when = static_cast<std::time_t>(seconds);
	std::tm utc{};
	char text[32];
	if (!gmtime_r(&when, &utc) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
		return std::to_string(seconds);
	return text;
}

std::string format_interval(const Interval &interval)
{
	char text[48];
	// The nanoseconds are padded to nine digits because they are a fraction: 0 s and 1234567 ns
	// must read 0.001234567s, not 0.1234567s.
	std::snprintf(text, sizeof text, "%lu.%09lus", interval.sec, interval.nsec);
	return text;
}

std::vector<std::string> mode_names(int mode)
{
	struct Bit {
		int value;
		const char *name;
	};
	static constexpr Bit kBits[] = {{CTS, "CTS"}, {STARTED, "STARTED"}, {USER_SPACE_FILE, "USER_SPACE_FILE"}};
	std::vector<std::string> names;
	unsigned int rest = static_cast<unsigned int>(mode);
	for (const Bit &bit : kBits) {
		if (rest & static_cast<unsigned int>(bit.value)) {
			names.emplace_back(bit.name);
			rest &= ~static_cast<unsigned int>(bit.value);
		}
	}
	// Each set bit is cleared once named, so the loop ends at the highest one: a rest of 0x48
	// gives "0x8", then "0x40".
	for (unsigned int bit = 1; rest != 0; bit <<= 1) {
		if (rest & bit) {
			char hex[16];
			std::snprintf(hex, sizeof hex, "0x%x", bit);
			names.emplace_back(hex);
			rest &= ~bit;
		}
	}
	return names;
}

std::string format_mode(int mode)
{
	std::string text;
	for (const std::string &name : mode_names(mode))
		text += (text.empty() ? "" : "|") + name;
	return text.empty() ? "none" : text;
}

} // namespace zsv
