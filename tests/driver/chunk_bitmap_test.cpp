// chunk_bitmap_test.cpp: the sparse page bitmap: page table sizing, which pages exist and
// how many bits each counts, the spare page, range and allocation failures, a set from
// completion context, concurrent sets into one range, and the word-wise mask operations
// against the single-bit ones and beside them on one page.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "driver/chunk_bitmap.h"
#include "sim/context.h"
#include "sim/memory.h"
#include "sim/sim.h"

namespace {

constexpr unsigned long long PAGE_BITS = 32768;

class ChunkBitmapTest : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }
	void TearDown() override
	{
		free_spbm(bm_);
		EXPECT_EQ(sim::live_objects().total(), 0u) << "the bitmap left memory behind";
	}

	sp_bitmap *make(unsigned long long bits)
	{
		EXPECT_EQ(init_spbm(&bm_, bits), 0);
		return bm_;
	}

	sp_bitmap *bm_ = nullptr;
};

// Bits counted in the private word of the page that holds bit.
unsigned long count_of_page(const sp_bitmap *bm, unsigned long long bit) { return kapi_page_private(bm->pt[bit / PAGE_BITS]); }

unsigned pages_present(const sp_bitmap *bm)
{
	unsigned n = 0;
	for (unsigned i = 0; i < bm->pages; i++)
		n += bm->pt[i] != nullptr;
	return n;
}

std::vector<std::string> error_lines()
{
	std::vector<std::string> out;
	for (const sim::LogLine &line : sim::log_lines())
		if (line.level == KAPI_LOG_ERR)
			out.push_back(line.text);
	return out;
}

TEST_F(ChunkBitmapTest, TableHasOneEntryPerStartedRangePlusOne)
{
	struct Case {
		unsigned long long bits;
		unsigned pages;
	};
	const Case cases[] = {{0, 1}, {1, 1}, {32767, 1}, {32768, 2}, {32769, 2}, {65536, 3}, {100000, 4}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.bits);
		sp_bitmap *bm = nullptr;
		ASSERT_EQ(init_spbm(&bm, c.bits), 0);
		EXPECT_EQ(bm->pages, c.pages);
		EXPECT_EQ(bm->div, PAGE_BITS);
		EXPECT_EQ(bm->bits, c.bits);
		free_spbm(bm);
	}
}

TEST_F(ChunkBitmapTest, FreshBitmapIsClearAndHoldsNoPage)
{
	sp_bitmap *bm = make(70000);
	for (unsigned long long bit = 0; bit < 70000; bit++)
		ASSERT_EQ(spbm_check_bit(bm, bit), 0) << bit;
	EXPECT_EQ(pages_present(bm), 0u);
	EXPECT_EQ(bm->cache, nullptr);
	EXPECT_EQ(sim::live_objects().pages, 0u);
}

TEST_F(ChunkBitmapTest, BitsOfOneRangeShareOnePageAndItsCount)
{
	sp_bitmap *bm = make(100000);
	ASSERT_EQ(spbm_set_bit(bm, 0), 1);
	ASSERT_EQ(spbm_set_bit(bm, 32767), 1);
	EXPECT_EQ(pages_present(bm), 1u);
	EXPECT_EQ(count_of_page(bm, 0), 2u);
	ASSERT_EQ(spbm_set_bit(bm, 32768), 1);
	EXPECT_EQ(pages_present(bm), 2u);
	EXPECT_EQ(count_of_page(bm, 32768), 1u);
	for (unsigned long long bit : {0ull, 32767ull, 32768ull})
		EXPECT_EQ(spbm_check_bit(bm, bit), 1) << bit;
	for (unsigned long long bit : {1ull, 32766ull, 32769ull, 99999ull})
		EXPECT_EQ(spbm_check_bit(bm, bit), 0) << bit;
}

TEST_F(ChunkBitmapTest, BitsLieInBytesFromTheLeastSignificantBit)
{
	struct Case {
		unsigned long long bit;
		unsigned byte;
		unsigned char value;
	};
	const Case cases[] = {{0, 0, 0x01}, {7, 0, 0x80}, {9, 1, 0x02}, {32767, 4095, 0x80}, {32768 + 12, 1, 0x10}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.bit);
		sp_bitmap *bm = nullptr;
		ASSERT_EQ(init_spbm(&bm, 70000), 0);
		ASSERT_EQ(spbm_set_bit(bm, c.bit), 1);
		auto *bytes = static_cast<unsigned char *>(kapi_page_address(bm->pt[c.bit / PAGE_BITS]));
		for (unsigned i = 0; i < KAPI_PAGE_SIZE; i++)
			ASSERT_EQ(bytes[i], i == c.byte ? c.value : 0) << "byte " << i;
		free_spbm(bm);
	}
}

TEST_F(ChunkBitmapTest, SettingTwiceCountsOnceAndClearingMakesTheSparePage)
{
	sp_bitmap *bm = make(1000);
	ASSERT_EQ(spbm_set_bit(bm, 5), 1);
	ASSERT_EQ(spbm_set_bit(bm, 5), 1);
	EXPECT_EQ(count_of_page(bm, 5), 1u);
	page *pg = bm->pt[0];
	EXPECT_EQ(spbm_unset_bit(bm, 5), 1);
	EXPECT_EQ(bm->pt[0], nullptr);
	EXPECT_EQ(bm->cache, pg);
	EXPECT_EQ(kapi_page_private(pg), 0u);
	EXPECT_EQ(spbm_check_bit(bm, 5), 0);
}

TEST_F(ChunkBitmapTest, ClearingWithoutItsPageAllocatesNothing)
{
	sp_bitmap *bm = make(100000);
	unsigned long before = sim::allocation_count(sim::AllocKind::page);
	EXPECT_EQ(spbm_unset_bit(bm, 40000), 1);
	EXPECT_EQ(sim::allocation_count(sim::AllocKind::page), before);
	EXPECT_EQ(pages_present(bm), 0u);
	EXPECT_EQ(bm->cache, nullptr);
}

TEST_F(ChunkBitmapTest, ClearingTheLastBitOfASecondPageFreesIt)
{
	sp_bitmap *bm = make(100000);
	ASSERT_EQ(spbm_set_bit(bm, 1), 1);
	ASSERT_EQ(spbm_set_bit(bm, 40000), 1);
	page *first = bm->pt[0];
	ASSERT_EQ(spbm_unset_bit(bm, 1), 1);
	ASSERT_EQ(bm->cache, first);
	ASSERT_EQ(spbm_unset_bit(bm, 40000), 1);
	EXPECT_EQ(bm->cache, first);
	EXPECT_EQ(pages_present(bm), 0u);
	EXPECT_EQ(sim::live_objects().pages, 1u);
}

TEST_F(ChunkBitmapTest, SetsReuseTheSparePageAndNeverAllocateForAPresentPage)
{
	sp_bitmap *bm = make(100000);
	ASSERT_EQ(spbm_set_bit(bm, 3), 1);
	ASSERT_EQ(spbm_unset_bit(bm, 3), 1); // the page becomes the spare
	unsigned long before = sim::allocation_count(sim::AllocKind::page);
	ASSERT_EQ(spbm_set_bit(bm, 70000), 1); // takes the spare
	ASSERT_EQ(bm->cache, nullptr);
	ASSERT_EQ(spbm_set_bit(bm, 70001), 1); // its page is present, no spare needed
	EXPECT_EQ(sim::allocation_count(sim::AllocKind::page), before);
	EXPECT_EQ(count_of_page(bm, 70000), 2u);
}

TEST_F(ChunkBitmapTest, ClearedPageComesBackZeroedWhenReused)
{
	sp_bitmap *bm = make(100000);
	ASSERT_EQ(spbm_set_bit(bm, 10), 1);
	ASSERT_EQ(spbm_unset_bit(bm, 10), 1);
	ASSERT_EQ(spbm_set_bit(bm, 40000 + 10), 1);
	for (unsigned long long bit = 32768; bit < 65536; bit++)
		ASSERT_EQ(spbm_check_bit(bm, bit), bit == 40010 ? 1 : 0) << bit;
}

TEST_F(ChunkBitmapTest, EveryOperationRefusesABitAtTheEnd)
{
	struct Case {
		const char *name;
		std::function<int(sp_bitmap *, unsigned long long)> op;
	};
	const Case cases[] = {
		{"set", spbm_set_bit},
		{"set_atomic", spbm_set_bit_atomic},
		{"unset", spbm_unset_bit},
		{"check", spbm_check_bit},
	};
	for (unsigned long long bits : {32768ull, 1000ull}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(bits));
			sp_bitmap *bm = nullptr;
			ASSERT_EQ(init_spbm(&bm, bits), 0);
			ASSERT_EQ(spbm_set_bit(bm, bits - 1), 1);
			ASSERT_EQ(spbm_unset_bit(bm, bits - 1), 1);
			page *spare = bm->cache;
			ASSERT_NE(spare, nullptr);
			sim::clear_log();
			EXPECT_EQ(c.op(bm, bits), -1);
			EXPECT_EQ(error_lines(), std::vector<std::string>{"zsv: ERROR: SET BIT OUT OF RANGE " + std::to_string(bits) +
									   " >=  " + std::to_string(bits)});
			EXPECT_EQ(bm->cache, spare) << "the spare page was lost";
			EXPECT_EQ(pages_present(bm), 0u);
			free_spbm(bm);
		}
	}
}

// The searches against a bit-by-bit scan, from and to every edge that a word-wise search can
// get wrong: word and page edges, single bits and runs across them, a missing page in the
// middle, a partial last word, and ranges cut at the bitmap's end.
TEST_F(ChunkBitmapTest, RangeSearchesFindWhatABitByBitScanFinds)
{
	const unsigned long long bits = 100000; // four pages, the last one partly used
	sp_bitmap *bm = make(bits);
	std::vector<unsigned long long> set = {0, 63, 64, 127, 4095, 32767, 99999};
	for (unsigned long long b = 200; b < 1000; b++) // a run over many words
		set.push_back(b);
	for (unsigned long long b = 98300; b < 98330; b++) // a run over a page edge
		set.push_back(b);
	for (unsigned long long b : set)
		ASSERT_EQ(spbm_set_bit(bm, b), 1);
	ASSERT_EQ(bm->pt[1], nullptr) << "the second page must be missing";
	const std::size_t objects = sim::live_objects().total();
	const unsigned long long edges[] = {0,	   1,	  62,	 63,	64,    65,    127,   128,   199,   200,
					    201,   511,	  512,	 999,	1000,  1001,  4095,  4096,  32767, 32768,
					    32769, 65535, 65536, 98303, 98304, 98329, 98330, 99998, 99999, bits};
	auto scan = [&](unsigned long long from, unsigned long long end, int want) {
		end = std::min(end, bits);
		for (unsigned long long b = from; b < end; b++)
			if (spbm_check_bit(bm, b) == want)
				return b;
		return std::max(from, end);
	};
	for (unsigned long long from : edges) {
		for (unsigned long long end : edges) {
			for (unsigned long long past : {0ull, 5000ull}) { // ranges beyond the end are cut there
				SCOPED_TRACE(testing::Message() << "[" << from << ", " << end + past << ")");
				if (end + past < from)
					continue;
				EXPECT_EQ(spbm_find_next_set(bm, from, end + past), scan(from, end + past, 1));
				EXPECT_EQ(spbm_find_next_clear(bm, from, end + past), scan(from, end + past, 0));
			}
		}
	}
	EXPECT_TRUE(error_lines().empty());
	EXPECT_EQ(sim::live_objects().total(), objects) << "a search allocated or freed";
}

// A mask operation and the single-bit operation it does bit by bit.
struct MaskOp {
	const char *name;
	int (*mask_op)(sp_bitmap *, unsigned long long, unsigned long long);
	int (*bit_op)(sp_bitmap *, unsigned long long);
};

const MaskOp MASK_OPS[] = {
	{"try_set", spbm_try_set_mask, spbm_try_set_bit},
	{"set_atomic", spbm_set_mask_atomic, spbm_set_bit_atomic},
	{"unset", spbm_unset_mask, spbm_unset_bit},
};

// Masks inside a page (in one word, across a word edge), straddling a page edge (a bit on
// each side, a full word, a part on one side only), of a single bit away from the mask's
// first (in the first's page, in the next one), at the bitmap's end and past it.
struct MaskCase {
	unsigned long long first;
	unsigned long long mask;
};

constexpr unsigned long long MASK_BITS = 100000; // four pages, the last one partly used

const MaskCase MASK_CASES[] = {
	{0, ~0ull},
	{128, 0x8000000000000001ull},
	{100, 0xf0f0f0f0f0f0f0f0ull},
	{4000, 0x5ull << 60},
	{PAGE_BITS - 64, ~0ull},
	{PAGE_BITS - 1, 0x3ull},
	{PAGE_BITS - 32, ~0ull},
	{PAGE_BITS - 32, 0xffffull << 32},
	{PAGE_BITS - 32, 0xffffull},
	{2 * PAGE_BITS - 7, 0xaaaaaaaaaaaaaaaaull},
	{PAGE_BITS + 5, 1ull << 40},
	{2 * PAGE_BITS - 3, 1ull << 5},
	{MASK_BITS - 64, ~0ull},
	{MASK_BITS - 10, 0x3ffull},
	{MASK_BITS - 10, 0x7ffull},
	{MASK_BITS - 1, 0x2ull},
	{MASK_BITS, 0x1ull},
};

// Bits set before an operation: none, or every third bit around the case's mask, so that
// sets find some of their bits set, and clears find some clear and empty their pages.
std::vector<unsigned long long> bits_before(const MaskCase &c, bool some)
{
	std::vector<unsigned long long> bits;
	if (!some)
		return bits;
	for (unsigned long long b = c.first >= 64 ? c.first - 64 : 0; b < c.first + 128 && b < MASK_BITS; b++)
		if (b % 3 == 0)
			bits.push_back(b);
	return bits;
}

bool lies_past_the_end(const MaskCase &c)
{
	return c.first + 63 - static_cast<unsigned long long>(__builtin_clzll(c.mask)) >= MASK_BITS;
}

TEST_F(ChunkBitmapTest, MaskOperationsDoWhatTheirSingleBitOperationsDo)
{
	for (const MaskOp &op : MASK_OPS) {
		for (const MaskCase &c : MASK_CASES) {
			for (bool some : {false, true}) {
				SCOPED_TRACE(testing::Message() << op.name << " of " << std::hex << c.mask << " from " << std::dec
								<< c.first << (some ? " over set bits" : ""));
				sp_bitmap *by_mask = nullptr;
				sp_bitmap *by_bit = nullptr;
				ASSERT_EQ(init_spbm(&by_mask, MASK_BITS), 0);
				ASSERT_EQ(init_spbm(&by_bit, MASK_BITS), 0);
				for (unsigned long long b : bits_before(c, some)) {
					ASSERT_EQ(spbm_set_bit(by_mask, b), 1);
					ASSERT_EQ(spbm_set_bit(by_bit, b), 1);
				}
				const bool past = lies_past_the_end(c);
				sim::clear_log();
				EXPECT_EQ(op.mask_op(by_mask, c.first, c.mask), past ? -1 : 1);
				EXPECT_EQ(error_lines().size(), past ? 1u : 0u);
				// A mask that lies partly past the end changes nothing.
				for (unsigned i = 0; i < 64 && !past; i++) {
					if ((c.mask >> i) & 1) {
						ASSERT_EQ(op.bit_op(by_bit, c.first + i), 1) << i;
					}
				}
				for (unsigned long long b = c.first >= 64 ? c.first - 64 : 0; b < c.first + 128 && b < MASK_BITS; b++)
					ASSERT_EQ(spbm_check_bit(by_mask, b), spbm_check_bit(by_bit, b)) << b;
				for (unsigned i = 0; i < by_bit->pages; i++) {
					ASSERT_EQ(by_mask->pt[i] != nullptr, by_bit->pt[i] != nullptr) << "page " << i;
					if (by_bit->pt[i]) {
						EXPECT_EQ(kapi_page_private(by_mask->pt[i]), kapi_page_private(by_bit->pt[i])) << "page " << i;
					}
				}
				EXPECT_EQ(by_mask->cache != nullptr, by_bit->cache != nullptr) << "the spare page";
				free_spbm(by_mask);
				free_spbm(by_bit);
				EXPECT_EQ(sim::live_objects().pages, 0u);
			}
		}
	}
}

// The one-bit and the mask changes keep their own word code but one count per page: bits set
// by one and cleared by the other keep the page's count exact, and the clear of the last bit,
// by either, takes the page out of the table into the spare.
TEST_F(ChunkBitmapTest, OneBitAndMaskChangesKeepOneCountPerPage)
{
	struct Case {
		const char *name;
		bool set_by_mask;
		bool clear_by_mask;
	};
	const Case cases[] = {{"bits, then a mask", false, true}, {"a mask, then bits", true, false}};
	constexpr unsigned long long first = 2 * PAGE_BITS - 70; // over a word edge of one page
	constexpr unsigned long long mask = 0xf00000000000000full;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sp_bitmap *bm = nullptr;
		ASSERT_EQ(init_spbm(&bm, MASK_BITS), 0);
		ASSERT_EQ(spbm_set_bit(bm, first + 1), 1); // bit 1 of the mask, set before
		if (c.set_by_mask) {
			ASSERT_EQ(spbm_try_set_mask(bm, first, mask), 1);
		} else {
			for (unsigned i = 0; i < 64; i++) {
				if ((mask >> i) & 1) {
					ASSERT_EQ(spbm_try_set_bit(bm, first + i), 1) << i;
				}
			}
		}
		EXPECT_EQ(count_of_page(bm, first), 8u) << "a bit set before was counted again";
		for (int again = 0; again < 2; again++) {
			ASSERT_EQ(spbm_unset_bit(bm, first + 1), 1);
			EXPECT_EQ(count_of_page(bm, first), 7u) << "a clear bit was counted as cleared";
		}
		page *pg = bm->pt[first / PAGE_BITS];
		if (c.clear_by_mask) {
			ASSERT_EQ(spbm_unset_mask(bm, first, mask & ~0x1ull), 1); // bit 1 is clear already
			EXPECT_EQ(count_of_page(bm, first), 1u);
			ASSERT_EQ(spbm_unset_mask(bm, first, 0x1ull), 1);
		} else {
			for (unsigned i = 0; i < 64; i++) {
				if ((mask >> i) & 1) {
					ASSERT_NE(bm->pt[first / PAGE_BITS], nullptr) << "the page left before its last bit " << i;
					ASSERT_EQ(spbm_unset_bit(bm, first + i), 1) << i;
				}
			}
		}
		EXPECT_EQ(pages_present(bm), 0u);
		EXPECT_EQ(bm->cache, pg) << "the emptied page did not become the spare";
		EXPECT_EQ(kapi_page_private(pg), 0u);
		EXPECT_EQ(spbm_read_mask(bm, first, 64), 0u);
		free_spbm(bm);
	}
}

TEST_F(ChunkBitmapTest, ReadMaskReadsWhatChecksRead)
{
	sp_bitmap *bm = make(MASK_BITS);
	std::vector<unsigned long long> set = {0, 5, 63, 64, 127, 4095, PAGE_BITS - 1, 3 * PAGE_BITS, MASK_BITS - 1};
	for (unsigned long long b = PAGE_BITS - 40; b < PAGE_BITS - 20; b++)
		set.push_back(b);
	for (unsigned long long b : set)
		ASSERT_EQ(spbm_set_bit(bm, b), 1);
	ASSERT_EQ(bm->pt[1], nullptr) << "the second page must be missing";
	ASSERT_EQ(bm->pt[2], nullptr) << "the third page must be missing";
	const std::size_t objects = sim::live_objects().total();
	struct Case {
		unsigned long long first;
		unsigned n;
	};
	const Case cases[] = {
		{0, 0},	      {0, 1},		    {0, 64},	       {1, 64},		    {60, 8},
		{64, 64},     {4090, 10},	    {PAGE_BITS - 64, 64}, {PAGE_BITS - 40, 64}, {PAGE_BITS - 1, 2},
		{PAGE_BITS, 64}, {3 * PAGE_BITS - 3, 5}, {MASK_BITS - 64, 64}, {MASK_BITS - 10, 64}, {MASK_BITS, 64},
		{MASK_BITS + 100, 3},
	};
	sim::clear_log();
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.n << " bits from " << c.first);
		unsigned long long expected = 0;
		for (unsigned i = 0; i < c.n; i++)
			if (c.first + i >= MASK_BITS || spbm_check_bit(bm, c.first + i) == 1)
				expected |= 1ull << i;
		sim::clear_log(); // the checks past the end log; the read may not
		EXPECT_EQ(spbm_read_mask(bm, c.first, c.n), expected);
		EXPECT_EQ(spbm_read_mask_only_set(bm, c.first, c.n), expected) << "without the lock";
		EXPECT_TRUE(error_lines().empty());
	}
	EXPECT_EQ(sim::live_objects().total(), objects) << "a read allocated or freed";
}

// A set over two missing pages without a page to be had changes nothing, keeps the spare it
// found, and gives back a page it got for the other side.
TEST_F(ChunkBitmapTest, MaskSetWithoutItsPagesChangesNothing)
{
	struct Case {
		const char *name;
		bool spare; // a spare page at hand before the set
		unsigned long fail_nth; // the page allocation that fails, 0 for all of them
	};
	const Case cases[] = {{"no spare, no page", false, 0}, {"a spare, no page", true, 0},
			      {"no spare, one page", false, 2}};
	for (const Case &c : cases) {
		for (const MaskOp &op : MASK_OPS) {
			if (op.mask_op == spbm_unset_mask)
				continue;
			SCOPED_TRACE(std::string(op.name) + ", " + c.name);
			sp_bitmap *bm = nullptr;
			ASSERT_EQ(init_spbm(&bm, MASK_BITS), 0);
			if (c.spare) {
				ASSERT_EQ(spbm_refill(bm), 1);
				ASSERT_NE(bm->cache, nullptr);
			}
			page *spare = bm->cache;
			const std::size_t pages = sim::live_objects().pages;
			if (c.fail_nth)
				sim::fail_nth_allocation(c.fail_nth, sim::AllocKind::page);
			else
				sim::fail_allocations(sim::AllocKind::page, true);
			EXPECT_EQ(op.mask_op(bm, PAGE_BITS - 8, 0xffff), 0);
			sim::fail_allocations(sim::AllocKind::page, false);
			EXPECT_EQ(pages_present(bm), 0u);
			EXPECT_EQ(spbm_read_mask(bm, PAGE_BITS - 8, 16), 0u);
			if (c.spare) {
				EXPECT_EQ(bm->cache, spare) << "the spare page was lost";
			}
			EXPECT_LE(sim::live_objects().pages, pages + 1) << "a page got for the set was kept besides the spare";
			free_spbm(bm);
			EXPECT_EQ(sim::live_objects().pages, 0u);
		}
	}
}

TEST_F(ChunkBitmapTest, AtomicMaskSetOverTwoFreshPagesDoesNotSleepInCompletionContext)
{
	sp_bitmap *bm = make(MASK_BITS);
	int result = 0;
	{
		sim::CompletionContext irq;
		result = spbm_set_mask_atomic(bm, 2 * PAGE_BITS - 32, ~0ull);
	}
	EXPECT_EQ(result, 1);
	EXPECT_EQ(spbm_read_mask(bm, 2 * PAGE_BITS - 32, 64), ~0ull);
	EXPECT_EQ(count_of_page(bm, PAGE_BITS), 32u);
	EXPECT_EQ(count_of_page(bm, 2 * PAGE_BITS), 32u);
}

TEST_F(ChunkBitmapTest, SetWithoutAPageToBeHadChangesNothing)
{
	const std::pair<const char *, int (*)(sp_bitmap *, unsigned long long)> sets[] = {
		{"set", spbm_set_bit}, {"set_atomic", spbm_set_bit_atomic}};
	for (const auto &[name, set] : sets) {
		SCOPED_TRACE(name);
		sp_bitmap *bm = nullptr;
		ASSERT_EQ(init_spbm(&bm, 100000), 0);
		ASSERT_EQ(spbm_set_bit(bm, 1), 1);
		sim::clear_log();
		sim::fail_allocations(sim::AllocKind::page, true);
		EXPECT_EQ(set(bm, 50000), 0);
		EXPECT_EQ(set(bm, 2), 1) << "a present page needs no allocation";
		sim::fail_allocations(sim::AllocKind::page, false);
		EXPECT_EQ(error_lines(), std::vector<std::string>{"zsv: ERROR: SET BIT ALLOC PAGE FAILURE"});
		EXPECT_EQ(spbm_check_bit(bm, 50000), 0);
		EXPECT_EQ(pages_present(bm), 1u);
		EXPECT_EQ(bm->cache, nullptr);
		free_spbm(bm);
	}
}

TEST_F(ChunkBitmapTest, AtomicSetDoesNotSleepInCompletionContext)
{
	// The sim aborts on a sleeping allocation in a completion; an empty spare slot forces one.
	sp_bitmap *bm = make(100000);
	int result = 0;
	{
		sim::CompletionContext irq;
		result = spbm_set_bit_atomic(bm, 77777);
	}
	EXPECT_EQ(result, 1);
	EXPECT_EQ(spbm_check_bit(bm, 77777), 1);
}

TEST_F(ChunkBitmapTest, FailedCreationLeavesNothingAndKeepsTheTarget)
{
	for (unsigned long nth : {1ul, 2ul}) {
		SCOPED_TRACE(nth);
		sp_bitmap *untouched = reinterpret_cast<sp_bitmap *>(0x1234);
		sp_bitmap *bm = untouched;
		sim::fail_nth_allocation(nth, sim::AllocKind::kmalloc);
		EXPECT_EQ(init_spbm(&bm, 100000), 1);
		EXPECT_EQ(bm, untouched);
		EXPECT_EQ(sim::live_objects().total(), 0u);
	}
}

// A bitmap that is only ever set is read without its lock beside its setters, fresh pages
// placed meanwhile: a bit that a reader knows to be set (told after the set) reads set, and
// one read set never reads clear again.
TEST_F(ChunkBitmapTest, ReadsWithoutTheLockSeeEveryBitSetBeforeThem)
{
	constexpr unsigned long long BITS = 2 * PAGE_BITS;
	constexpr unsigned long long STRIDE = 509; // fresh words, and both pages, early on
	sp_bitmap *bm = make(BITS);
	std::atomic<unsigned long long> done{0}; // the bits i * STRIDE % BITS, i below it, are set
	std::atomic<bool> stop{false};
	std::thread setter([&] {
		for (unsigned long long i = 0; i < BITS / 8; i++) {
			if (spbm_set_bit(bm, i * STRIDE % BITS) != 1)
				break;
			done.store(i + 1, std::memory_order_release);
		}
		stop = true;
	});
	std::vector<unsigned long long> seen(BITS / 64, 0);
	unsigned long long wrong = 0, lost = 0;
	while (!stop) {
		const unsigned long long known = done.load(std::memory_order_acquire);
		if (known > 0) {
			const unsigned long long bit = (known - 1) * STRIDE % BITS;
			wrong += !((spbm_read_mask_only_set(bm, bit, 1)) & 1);
		}
		for (unsigned long long w = 0; w < seen.size(); w++) {
			const u64 now = spbm_read_mask_only_set(bm, w * 64, 64);
			lost += (seen[w] & ~now) != 0;
			seen[w] |= now;
		}
	}
	setter.join();
	EXPECT_EQ(done.load(), BITS / 8);
	EXPECT_EQ(wrong, 0u) << "a bit set before the read read clear";
	EXPECT_EQ(lost, 0u) << "a bit read set read clear later";
	for (unsigned long long i = 0; i < BITS / 8; i++)
		ASSERT_EQ(spbm_read_mask_only_set(bm, i * STRIDE % BITS, 1), 1u) << i;
}

TEST_F(ChunkBitmapTest, ConcurrentSetsInOneFreshRangeInstallOnePage)
{
	constexpr int THREADS = 8;
	constexpr int BITS_EACH = 64;
	for (int round = 0; round < 50; round++) {
		SCOPED_TRACE(round);
		sp_bitmap *bm = nullptr;
		ASSERT_EQ(init_spbm(&bm, 3 * PAGE_BITS), 0);
		std::atomic<bool> go{false};
		std::atomic<int> failures{0};
		std::vector<std::thread> threads;
		for (int t = 0; t < THREADS; t++) {
			threads.emplace_back([&, t] {
				while (!go.load())
					std::this_thread::yield();
				for (int i = 0; i < BITS_EACH; i++)
					if (spbm_set_bit(bm, PAGE_BITS + t + THREADS * i) != 1)
						failures++;
			});
		}
		go = true;
		for (std::thread &t : threads)
			t.join();
		EXPECT_EQ(failures.load(), 0);
		EXPECT_EQ(bm->pt[0], nullptr);
		EXPECT_EQ(bm->pt[2], nullptr);
		ASSERT_NE(bm->pt[1], nullptr);
		EXPECT_EQ(kapi_page_private(bm->pt[1]), static_cast<unsigned long>(THREADS * BITS_EACH));
		EXPECT_LE(sim::live_objects().pages, 2u) << "a surplus page was neither kept as the spare nor freed";
		for (int b = 0; b < THREADS * BITS_EACH; b++)
			ASSERT_EQ(spbm_check_bit(bm, PAGE_BITS + b), 1) << b;
		free_spbm(bm);
		ASSERT_EQ(sim::live_objects().pages, 0u);
	}
}

} // namespace
