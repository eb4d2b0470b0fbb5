// log.cpp: the captured kernel log. Every printk becomes one line (level and text, the
// trailing newline dropped) that tests read back; with ZSV_SIM_LOG set in the environment
// lines are also echoed to stderr while debugging.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "driver/kapi.h"
#include "sim/reset.h"
#include "sim/sim.h"

namespace sim {
namespace {
struct Log {
	std::mutex lock;
	std::vector<LogLine> lines;
};

Log &captured()
{
	static Log log;
	return log;
}

std::string format(const char *fmt, va_list args)
{
	va_list again;
	va_copy(again, args);
	int n = std::vsnprintf(nullptr, 0, fmt, again);
	va_end(again);
	std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
	if (n > 0)
		std::vsnprintf(text.data(), text.size() + 1, fmt, args);
	return text;
}
} // namespace

std::vector<LogLine> log_lines()
{
	Log &log = captured();
	std::lock_guard<std::mutex> g(log.lock);
	return log.lines;
}

bool log_has(int level, const std::string &text)
{
	for (const LogLine &line : log_lines()) {
		if (line.level == level && line.text == text)
			return true;
	}
	return false;
}

void clear_log()
{
	Log &log = captured();
	std::lock_guard<std::mutex> g(log.lock);
	log.lines.clear();
}

void reset_log() { clear_log(); }

} // namespace sim

extern "C" {

void kapi_printk(int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	std::string text = sim::format(fmt, args);
	va_end(args);
	if (!text.empty() && text.back() == '\n')
		text.pop_back();
	if (std::getenv("ZSV_SIM_LOG"))
		std::fprintf(stderr, "<%d>%s\n", level, text.c_str());
	sim::Log &log = sim::captured();
	std::lock_guard<std::mutex> g(log.lock);
	log.lines.push_back(sim::LogLine{level, std::move(text)});
}

int kapi_snprintf(char *buf, unsigned long size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = std::vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

} // extern "C"
