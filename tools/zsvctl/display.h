// display.h: how zsvctl writes the driver's numbers for people: times in UTC, intervals
// in seconds, mode bits by name.
#pragma once
#include <string>
#include <vector>

#include "tools/client/client.h"

namespace zsv {

// Seconds since the epoch as "2026-12-22T11:20:05Z".
std::string format_time(unsigned long seconds);
// "0.001234567s".
std::string format_interval(const Interval &interval);
// The names of the set mode bits, unknown bits as hexadecimal ("0x8").
std::vector<std::string> mode_names(int mode);
// The names joined with "|", or "none".
std::string format_mode(int mode);

} // namespace zsv
