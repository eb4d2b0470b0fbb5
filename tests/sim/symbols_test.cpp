// symbols_test.cpp: address lookup in the sim's symbol table, the ENDBR64 test, and the
// defaults a fresh kernel starts with (blk_mq_submit_bio sealed, no __get_task_ioprio).
#include <gtest/gtest.h>

#include "sim/sim.h"

namespace {

// Every test begins with sim::reset(), so a symbol added or an IBT setting changed by one test
// cannot reach the next. The default table is probed with the real address of a sim function,
// while added symbols sit at made-up addresses that are only compared as numbers. Name, offset and
// entry checks all go through the kapi calls.
class Symbols : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }
};

unsigned long mq_entry() { return reinterpret_cast<unsigned long>(&sim::blk_mq_submit_bio); }

TEST_F(Symbols, TheDefaultTableHoldsTheSealedMultiQueueEntry)
{
	char name[64];
	// Starts at 99 so that the 0 expected below must have been written by the lookup.
	unsigned long offset = 99;
	ASSERT_EQ(kapi_lookup_symbol(mq_entry(), name, sizeof name, &offset), 1);
	EXPECT_STREQ(name, "blk_mq_submit_bio");
	EXPECT_EQ(offset, 0u);
	EXPECT_EQ(kapi_code_begins_with_endbr(mq_entry()), 0);
	EXPECT_EQ(kapi_ibt_enforced(), 0);
}

TEST_F(Symbols, LookupFindsTheSymbolHoldingAnAddress)
{
	sim::add_symbol({"__get_task_ioprio", 0x10000, 0x40, false});
	struct Case {
		unsigned long addr;
		unsigned long name_size;
		int found;
		const char *name;
		unsigned long offset;
	};
	// The symbol covers 0x10000 up to, but not including, 0x10040, so 0x1003f is its last byte, at
	// offset 0x3f. A name size of 6 leaves room for five characters and the terminator, hence
	// "__get".
	const Case cases[] = {
		{0x10000, 64, 1, "__get_task_ioprio", 0},
		{0x1003f, 64, 1, "__get_task_ioprio", 0x3f},
		{0x10040, 64, 0, "", 0},
		{0xffff, 64, 0, "", 0},
		{0x10008, 6, 1, "__get", 8},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.addr);
		char name[64] = "";
		unsigned long offset = 0;
		ASSERT_EQ(kapi_lookup_symbol(c.addr, name, c.name_size, &offset), c.found);
		EXPECT_STREQ(name, c.name);
		EXPECT_EQ(offset, c.offset);
	}
	EXPECT_EQ(kapi_code_begins_with_endbr(0x10000), 1);
	EXPECT_EQ(kapi_code_begins_with_endbr(0x10004), 0) << "only a symbol's first bytes are its entry";
}

TEST_F(Symbols, ResetRestoresTheDefaults)
{
	sim::add_symbol({"__get_task_ioprio", 0x10000, 0x40, false});
	sim::set_ibt_enforced(true);
	EXPECT_EQ(kapi_ibt_enforced(), 1);
	sim::reset();
	char name[64];
	unsigned long offset;
	EXPECT_EQ(kapi_lookup_symbol(0x10000, name, sizeof name, &offset), 0);
	EXPECT_EQ(kapi_lookup_symbol(mq_entry(), name, sizeof name, &offset), 1);
	EXPECT_EQ(kapi_ibt_enforced(), 0);
}

} // namespace
