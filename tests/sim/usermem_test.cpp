// usermem_test.cpp: user copies succeed on the test's own memory and copy nothing when any
// byte falls in the null page, the reserved bad range or above the user half.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/sim.h"

namespace {

// Each row pairs a length with a function giving the start address, since the address of the
// test's own buffer is known only at run time. One loop runs every row through both copy
// directions and the validity check, which must agree. A separate test covers a length that
// overflows the address.
struct Range {
	const char *name;
	unsigned long (*start)(unsigned long good);
	unsigned long len;
	bool valid;
};

// The row starting 4 bytes before the bad range has 4 good bytes, yet all 8 must be reported as
// left.
const Range ranges[] = {
	{"own memory", [](unsigned long good) { return good; }, 64, true},
	{"empty copy from null", [](unsigned long) { return 0ul; }, 0, true},
	{"null page", [](unsigned long) { return 16ul; }, 8, false},
	{"bad range", [](unsigned long) { return sim::bad_user_address() + 100; }, 8, false},
	{"ending in the bad range", [](unsigned long) { return sim::bad_user_address() - 4; }, 8, false},
	{"kernel half", [](unsigned long) { return 0xffff888000000000ul; }, 8, false},
};

TEST(UserMemory, CopiesFailEntirelyOnBadRanges)
{
	sim::reset();
	for (const Range &r : ranges) {
		SCOPED_TRACE(r.name);
		char user[64];
		std::memset(user, 'u', sizeof user);
		unsigned long addr = r.start(reinterpret_cast<unsigned long>(user));
		char kernel[64];
		std::memset(kernel, 'k', sizeof kernel);
		unsigned long expected_left = r.valid ? 0 : r.len;
		EXPECT_EQ(kapi_copy_from_user(kernel, addr, r.len), expected_left);
		if (r.valid)
			EXPECT_EQ(std::memcmp(kernel, user, r.len), 0);
		else
			EXPECT_EQ(kernel[0], 0) << "copy_from_user zero-fills what it could not copy";
		EXPECT_EQ(kapi_copy_to_user(addr, kernel, r.len), expected_left);
		EXPECT_EQ(sim::user_range_valid(addr, r.len), r.valid);
	}
}

TEST(UserMemory, ARangeThatWrapsAroundIsBad)
{
	char user[8];
	unsigned long addr = reinterpret_cast<unsigned long>(user);
	// The end, addr + (~0 - addr + 9), wraps to 8, below the start, so comparing only the end with
	// a limit would accept it.
	EXPECT_FALSE(sim::user_range_valid(addr, ~0ul - addr + 9));
}

} // namespace
