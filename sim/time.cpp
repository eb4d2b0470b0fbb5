// time.cpp: wall-clock time, sleeping and the voluntary scheduling points. Sleeps are real,
// so that a test sees the same interleavings a kernel would allow.
#include <chrono>
#include <ctime>
#include <thread>

#include "driver/kapi.h"
#include "sim/context.h"
#include "sim/task.h"

extern "C" {

void kapi_ktime_get_coarse_real_ts64(struct kapi_timespec *ts)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME_COARSE, &now);
	ts->tv_sec = now.tv_sec;
	ts->tv_nsec = now.tv_nsec;
}

void kapi_msleep(unsigned int ms)
{
	sim::might_sleep("msleep");
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void kapi_cond_resched(void)
{
	sim::might_sleep("cond_resched");
	std::this_thread::yield();
}

void kapi_io_schedule(void)
{
	sim::might_sleep("io_schedule");
	sim::current()->io_schedules++;
	std::this_thread::yield();
}

} // extern "C"
