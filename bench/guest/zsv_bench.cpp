// zsv_bench.cpp: the guest side of the benchmarks' timing, as one static program with two
// subcommands, because the guest's busybox has no clock finer than a second:
//   zsv_bench session ORIGIN BACKING -- COMMAND...
//       start a snapshot session with change tracking on ORIGIN (backing file BACKING on a
//       mounted file system), lend it a thread, run COMMAND as a child (the owner rule lets
//       only the starting thread and its children open the snapshot device, which COMMAND
//       finds in $ZSV_SNAPSHOT), then stop the session. Prints the wall time of the start,
//       of lending the thread and of the stop, and the frozen window the driver reports.
//   zsv_bench elapsed COMMAND...
//       run COMMAND and print its wall time (the device-mapper snapshots' start and stop).
//   zsv_bench clean [DISK...]
//       wait until nothing is dirty in the page cache and stays so, writing back what is (a
//       store's writer may still be dirtying pages after a sync), and until the DISKs (names
//       in /proc/diskstats) have no request in flight and complete no more (a driver's queued
//       store writes), and print how long that took: the work a job leaves behind, counted in
//       the job.
//   zsv_bench kernel-memory COMMAND...
//       run COMMAND while sampling /proc/meminfo and /proc/zoneinfo every 20 ms, and print the
//       kernel's memory outside the page cache and user pages (slabs, page tables, pages a
//       driver allocates) before, at its peak and after, the peak of the same less the free
//       pages on the per-CPU lists, and the peak of dirty and writeback page cache.
//   zsv_bench physical FILE MIB
//       print where MIB MiB into FILE lies on its device (bytes), from the file system's
//       extent map.
//   zsv_bench freeze MOUNT
//       freeze and thaw the file system at MOUNT from one process: the floor of every frozen
//       window, with nothing done while frozen.
// Lines go to stdout as "zsv_bench: key=value ..."; the exit status is COMMAND's, or 1 when
// the session could not be started or stopped.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/vm/guest_session.h"

namespace {

constexpr unsigned long kBufferSize = 1 << 20;

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double milliseconds(unsigned long sec, unsigned long nsec)
{
	return static_cast<double>(sec) * 1e3 + static_cast<double>(nsec) / 1e6;
}

// Runs argv[0..] as a child with the environment of this process; its exit status, or 127
// when it could not be run.
int run_child(char **argv)
{
	pid_t pid = ::fork();
	if (pid < 0)
		return 127;
	if (pid == 0) {
		::execvp(argv[0], argv);
		std::perror(argv[0]);
		::_exit(127);
	}
	int status = 0;
	while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int elapsed(char **command)
{
	Clock::time_point start = Clock::now();
	int status = run_child(command);
	std::printf("zsv_bench: elapsed_ms=%.3f status=%d\n", milliseconds_since(start), status);
	return status;
}

// The fields of /proc/meminfo in KiB.
std::map<std::string, long> meminfo()
{
	std::map<std::string, long> fields;
	std::ifstream in("/proc/meminfo");
	std::string name, unit;
	long kib = 0;
	while (in >> name >> kib) {
		fields[name.substr(0, name.size() - 1)] = kib;
		std::getline(in, unit);
	}
	return fields;
}

// Kernel memory in KiB that is neither page cache nor user pages: what a driver's slabs,
// pages and vmalloc areas take shows here, wherever it comes from.
long kernel_kib(std::map<std::string, long> m)
{
	return m["MemTotal"] - m["MemFree"] - m["Buffers"] - m["Cached"] - m["SwapCached"] - m["AnonPages"];
}

// KiB of free pages on the per-CPU lists, from the text of /proc/zoneinfo: the "count:" line
// of every CPU's pageset in every zone. MemFree leaves them out, and they swing by tens of MiB
// as CPUs take and return pages, so that a peak of kernel_kib is mostly theirs.
long per_cpu_free_kib(const std::string &zoneinfo)
{
	static const std::string kCount = "count:";
	long pages = 0;
	for (size_t line = 0; line < zoneinfo.size();) {
		size_t end = zoneinfo.find('\n', line);
		if (end == std::string::npos)
			end = zoneinfo.size();
		size_t text = zoneinfo.find_first_not_of(' ', line);
		if (text < end && zoneinfo.compare(text, kCount.size(), kCount) == 0)
			pages += std::strtol(zoneinfo.c_str() + text + kCount.size(), nullptr, 10);
		line = end + 1;
	}
	return pages * (::sysconf(_SC_PAGESIZE) / 1024);
}

// /proc/zoneinfo's text into buffer, which keeps its allocation from one sample to the next.
void read_zoneinfo(std::string &buffer)
{
	buffer.clear();
	int fd = ::open("/proc/zoneinfo", O_RDONLY);
	if (fd < 0)
		return;
	char chunk[4096];
	ssize_t n;
	while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
		buffer.append(chunk, static_cast<size_t>(n));
	::close(fd);
}

long dirty_kib(std::map<std::string, long> m)
{
	return m["Dirty"] + m["Writeback"];
}

// The requests the disks completed (reads, writes, discards, flushes) and have in flight, from
// their lines of /proc/diskstats; nothing in flight is said by in_flight staying 0.
std::string disk_activity(const std::vector<std::string> &disks, long *in_flight)
{
	std::ifstream in("/proc/diskstats");
	std::string activity, line;
	*in_flight = 0;
	while (std::getline(in, line)) {
		std::vector<std::string> f;
		for (size_t at = 0; at < line.size();) {
			size_t begin = line.find_first_not_of(' ', at);
			if (begin == std::string::npos)
				break;
			size_t end = line.find(' ', begin);
			f.push_back(line.substr(begin, end - begin));
			at = end == std::string::npos ? line.size() : end;
		}
		if (f.size() < 12 || std::find(disks.begin(), disks.end(), f[2]) == disks.end())
			continue;
		// after major, minor and name: reads completed (0), writes completed (4), in flight
		// (8), and where the kernel has them discards (11) and flushes (15) completed
		for (size_t i : {3u, 7u, 14u, 18u})
			if (i < f.size())
				activity += f[i] + ' ';
		*in_flight += std::strtol(f[11].c_str(), nullptr, 10);
		activity += '\n';
	}
	return activity;
}

int clean(const std::vector<std::string> &disks)
{
	Clock::time_point start = Clock::now();
	// still twice in a row, 5 ms apart: nothing dirty, and the disks with nothing in flight
	// and no request completed since the sample before, so that a writer that runs behind the
	// job (the store's lent thread, its queued direct writes) has finished. Written back only
	// when something is dirty, so that a job that leaves nothing behind pays no forced journal
	// commit; bounded, so that a guest that keeps dirtying pages for another reason cannot
	// stall the run.
	constexpr long kQuietKib = 64;
	constexpr double kBoundMs = 60e3;
	int quiet = 0;
	long in_flight = 0;
	std::string last = disk_activity(disks, &in_flight);
	while (quiet < 2 && milliseconds_since(start) < kBoundMs) {
		const bool dirty = dirty_kib(meminfo()) > kQuietKib;
		const std::string now = disk_activity(disks, &in_flight);
		quiet = !dirty && in_flight == 0 && now == last ? quiet + 1 : 0;
		last = now;
		if (dirty)
			::sync();
		if (quiet < 2)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	std::printf("zsv_bench: clean_ms=%.3f clean=%d\n", milliseconds_since(start), quiet == 2);
	return quiet == 2 ? 0 : 1;
}

int kernel_memory(char **command)
{
	std::string zoneinfo;
	read_zoneinfo(zoneinfo);
	long before = kernel_kib(meminfo());
	std::atomic<long> peak {before}, less_per_cpu_free_peak {before - per_cpu_free_kib(zoneinfo)}, dirty_peak {0};
	std::atomic<bool> done {false};
	std::thread sampler([&] {
		while (!done) {
			std::map<std::string, long> m = meminfo();
			read_zoneinfo(zoneinfo);
			peak = std::max(peak.load(), kernel_kib(m));
			less_per_cpu_free_peak = std::max(less_per_cpu_free_peak.load(), kernel_kib(m) - per_cpu_free_kib(zoneinfo));
			dirty_peak = std::max(dirty_peak.load(), dirty_kib(m));
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	});
	int status = run_child(command);
	done = true;
	sampler.join();
	std::printf("zsv_bench: kernel_before_kib=%ld kernel_peak_kib=%ld kernel_after_kib=%ld "
		    "kernel_less_per_cpu_free_peak_kib=%ld dirty_peak_kib=%ld status=%d\n",
		    before, peak.load(), kernel_kib(meminfo()), less_per_cpu_free_peak.load(), dirty_peak.load(), status);
	return status;
}

int physical(const char *file, long mib)
{
	int fd = ::open(file, O_RDONLY);
	if (fd < 0) {
		std::perror(file);
		return 1;
	}
	// the request and room for the one extent it asks for
	std::vector<unsigned char> buffer(sizeof(fiemap) + sizeof(fiemap_extent));
	auto *map = reinterpret_cast<fiemap *>(buffer.data());
	map->fm_start = static_cast<unsigned long long>(mib) << 20;
	map->fm_length = 1;
	map->fm_flags = FIEMAP_FLAG_SYNC;
	map->fm_extent_count = 1;
	int r = ::ioctl(fd, FS_IOC_FIEMAP, map);
	::close(fd);
	if (r != 0 || map->fm_mapped_extents != 1) {
		std::fprintf(stderr, "%s: no extent at %ld MiB\n", file, mib);
		return 1;
	}
	const fiemap_extent &e = map->fm_extents[0];
	unsigned long long at = e.fe_physical + (map->fm_start - e.fe_logical);
	std::printf("%llu\n", at);
	return 0;
}

int freeze(const char *mount)
{
	int fd = ::open(mount, O_RDONLY);
	if (fd < 0 || ::ioctl(fd, FIFREEZE, 0) != 0 || ::ioctl(fd, FITHAW, 0) != 0) {
		std::perror(mount);
		return 1;
	}
	::close(fd);
	return 0;
}

// The frozen window as the driver measured it, from a session's listing.
struct FrozenWindow {
	double get_freeze_ms = -1, frozen_ms = -1;
};

FrozenWindow frozen_window(int control_fd, int id)
{
	int count = 0;
	if (::ioctl(control_fd, ZSV_GetZVListCount, &count) != 0 || count < 1)
		return {};
	std::vector<session_list> sessions(static_cast<size_t>(count));
	session_list_request request {};
	request.size = count;
	request.sl = sessions.data();
	if (::ioctl(control_fd, ZSV_GetZVList2, &request) != 0)
		return {};
	for (const session_list &s : sessions)
		if (s.id == id)
			return {milliseconds(s.sec_get_freez, s.nsec_get_freez), milliseconds(s.sec_froze, s.nsec_froze)};
	return {};
}

int session(const std::string &origin, const std::string &backing, char **command)
{
	guest::ensure_control_node();
	int fd = ::open(guest::kControlPath, O_RDWR);
	if (fd < 0) {
		std::printf("zsv_bench: error=open_control %s\n", std::strerror(errno));
		return 1;
	}
	// virtio disks are multi-queue: their bios go on to blk_mq_submit_bio
	unsigned long submit = guest::kallsyms_address("blk_mq_submit_bio");
	guest::Reply set = guest::call(fd, ZSV_SetDefaultRequestFnAbs, &submit);
	if (set.result != 0) {
		std::printf("zsv_bench: error=SetDefaultRequestFnAbs\n%s", guest::joined(set.log).c_str());
		return 1;
	}
	int status = 1;
	{
		guest::Session s(fd);
		Clock::time_point start = Clock::now();
		std::string failed = s.start(origin, backing, CTS | USER_SPACE_FILE);
		double start_ms = milliseconds_since(start);
		Clock::time_point lend = Clock::now();
		if (failed.empty())
			failed = s.lend_thread(kBufferSize);
		double lend_ms = milliseconds_since(lend);
		if (!failed.empty()) {
			std::printf("zsv_bench: error=start\n%s\n", failed.c_str());
			::close(fd);
			return 1;
		}
		FrozenWindow window = frozen_window(fd, s.id());
		std::printf("zsv_bench: start_ms=%.3f lend_ms=%.3f get_freeze_ms=%.3f frozen_ms=%.3f device=%s\n",
			    start_ms, lend_ms, window.get_freeze_ms, window.frozen_ms, s.device().c_str());
		std::fflush(stdout);
		::setenv("ZSV_SNAPSHOT", s.device().c_str(), 1);
		status = run_child(command);
		Clock::time_point stop = Clock::now();
		guest::Reply stopped = s.stop();
		std::printf("zsv_bench: stop_ms=%.3f stop_result=%d status=%d\n", milliseconds_since(stop),
			    stopped.result, status);
		if (stopped.result != 0) {
			std::printf("%s", guest::joined(stopped.log).c_str());
			status = 1;
		}
	}
	::close(fd);
	return status;
}

int usage()
{
	std::fprintf(stderr, "usage: zsv_bench session ORIGIN BACKING -- COMMAND...\n"
			     "       zsv_bench elapsed COMMAND...\n"
			     "       zsv_bench clean [DISK...]\n"
			     "       zsv_bench kernel-memory COMMAND...\n"
			     "       zsv_bench physical FILE MIB\n"
			     "       zsv_bench freeze MOUNT\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	std::string mode = argc > 1 ? argv[1] : "";
	if (mode == "elapsed" && argc > 2)
		return elapsed(argv + 2);
	if (mode == "clean")
		return clean(std::vector<std::string>(argv + 2, argv + argc));
	if (mode == "kernel-memory" && argc > 2)
		return kernel_memory(argv + 2);
	if (mode == "physical" && argc == 4)
		return physical(argv[2], std::atol(argv[3]));
	if (mode == "freeze" && argc == 3)
		return freeze(argv[2]);
	if (mode == "session" && argc > 5 && std::string(argv[4]) == "--")
		return session(argv[2], argv[3], argv + 5);
	return usage();
}
