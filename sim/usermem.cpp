// usermem.cpp: the "user" address space of the sim's tasks is the test process's own
// memory, except the null page, addresses above the user half, and one reserved range that
// is mapped inaccessible; a copy touching any of them copies nothing. The page before that
// range is the sim's own writable memory, so that a copy just below it, or one that runs
// into it, starts in memory no one else uses.
#include <cstring>
#include <mutex>
#include <sys/mman.h>

#include "driver/kapi.h"
#include "sim/context.h"
#include "sim/sim.h"

namespace sim {
namespace {
constexpr unsigned long NULL_PAGE_END = 4096;
constexpr unsigned long USER_SPACE_END = 0x00007ffffffff000ul; // x86-64 TASK_SIZE_MAX

constexpr unsigned long LEAD_IN_SIZE = 4096;

unsigned long bad_range_start()
{
	static unsigned long start = [] {
		void *p = mmap(nullptr, LEAD_IN_SIZE + BAD_USER_RANGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (p == MAP_FAILED || mprotect(p, LEAD_IN_SIZE, PROT_READ | PROT_WRITE) != 0)
			die("cannot reserve the bad user range");
		return reinterpret_cast<unsigned long>(p) + LEAD_IN_SIZE;
	}();
	return start;
}
} // namespace

unsigned long bad_user_address() { return bad_range_start(); }

bool user_range_valid(unsigned long addr, unsigned long n)
{
	if (n == 0)
		return true;
	unsigned long bad = bad_range_start();
	if (addr < NULL_PAGE_END || addr + n < addr || addr + n > USER_SPACE_END)
		return false;
	return addr + n <= bad || addr >= bad + BAD_USER_RANGE_SIZE;
}

} // namespace sim

extern "C" {

unsigned long kapi_copy_from_user(void *to, unsigned long from, unsigned long n)
{
	sim::might_sleep("copy_from_user");
	if (!sim::user_range_valid(from, n)) {
		std::memset(to, 0, n); // as the kernel does for the bytes it could not copy
		return n;
	}
	if (n)
		std::memcpy(to, reinterpret_cast<const void *>(from), n);
	return 0;
}

unsigned long kapi_copy_to_user(unsigned long to, const void *from, unsigned long n)
{
	sim::might_sleep("copy_to_user");
	if (!sim::user_range_valid(to, n))
		return n;
	if (n)
		std::memcpy(reinterpret_cast<void *>(to), from, n);
	return 0;
}

} // extern "C"
