// bitmap_bench.cpp: the sparse page bitmap's set, check and unset, over consecutive bits
// (dense: a run of blocks, few pages) and over random bits of a large device (sparse:
// every bit on a page of its own), a bit set and cleared again, the pattern of the copying
// map, which lives on the spare page, the range searches with which a snapshot read
// finds its runs, and the word-wise mask operations with which a write reads a window's
// states and marks an extent's blocks, or a single block's bit.
#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <vector>

#include "bench/micro/fixed_iterations.h"
#include "driver/chunk_bitmap.h"
#include "sim/sim.h"

namespace {

// A 16 TiB device of 4 KiB blocks: 131072 page slots.
constexpr u64 DEVICE_BITS = 1ull << 32;
constexpr u64 BITS_PER_PAGE = 32768;
constexpr std::size_t DENSE_RUN = 1u << 20; // 32 pages
constexpr std::size_t SPARSE_BITS = 1024;   // 1024 pages

enum class pattern { dense, sparse };

// The bits one benchmark works through, in order.
std::vector<u64> bits_of(pattern p)
{
	std::vector<u64> bits;
	if (p == pattern::dense) {
		for (u64 b = 0; b < DENSE_RUN; b++)
			bits.push_back(b);
		return bits;
	}
	std::mt19937_64 rng(0x5eed);
	std::set<u64> pages;
	while (bits.size() < SPARSE_BITS) {
		const u64 bit = rng() % DEVICE_BITS;
		if (pages.insert(bit / BITS_PER_PAGE).second)
			bits.push_back(bit);
	}
	return bits;
}

// A fresh kernel and an empty bitmap over the whole device, freed at the end.
class Bitmap {
public:
	explicit Bitmap(benchmark::State &state) : state_(state)
	{
		sim::reset();
		if (init_spbm(&map_, DEVICE_BITS) != 0)
			state_.SkipWithError("init_spbm failed");
	}
	~Bitmap()
	{
		if (map_)
			free_spbm(map_);
	}
	Bitmap(const Bitmap &) = delete;
	Bitmap &operator=(const Bitmap &) = delete;

	sp_bitmap *map() const { return map_; }
	// A failed init has stopped the benchmark before its loop.
	bool ready() const { return map_ != nullptr; }

	// Sets or clears every bit, outside the measurement.
	void set_all(const std::vector<u64> &bits, bool set)
	{
		for (u64 b : bits)
			expect_done(set ? spbm_set_bit(map_, b) : spbm_unset_bit(map_, b));
	}

	// Stops the benchmark when an operation did not succeed: its cost would be another path's.
	void expect_done(int result)
	{
		if (result != 1)
			state_.SkipWithError("bitmap operation failed");
	}

private:
	benchmark::State &state_;
	sp_bitmap *map_ = nullptr;
};

// Sets bits that are clear. Dense sets mostly find their page; sparse ones each need one.
void bitmap_set(benchmark::State &state, pattern p)
{
	Bitmap bm(state);
	const std::vector<u64> bits = bits_of(p);
	std::size_t next = 0;
	for (auto _ : state) {
		bm.expect_done(spbm_set_bit(bm.map(), bits[next]));
		if (++next == bits.size()) {
			state.PauseTiming();
			bm.set_all(bits, false);
			next = 0;
			state.ResumeTiming();
		}
	}
	zsvbench::report_ops(state, 1);
}

// Reads set bits (their pages present), or bits of pages that hold nothing (untouched).
void bitmap_check(benchmark::State &state, pattern p, bool untouched)
{
	Bitmap bm(state);
	const std::vector<u64> bits = bits_of(p);
	if (!untouched && bm.ready())
		bm.set_all(bits, true);
	const int expected = untouched ? 0 : 1;
	std::size_t next = 0;
	for (auto _ : state) {
		if (spbm_check_bit(bm.map(), bits[next]) != expected)
			state.SkipWithError("check found the wrong value");
		if (++next == bits.size())
			next = 0;
	}
	zsvbench::report_ops(state, 1);
}

// Clears set bits. The last bit of each page gives the page back.
void bitmap_unset(benchmark::State &state, pattern p)
{
	Bitmap bm(state);
	const std::vector<u64> bits = bits_of(p);
	if (bm.ready())
		bm.set_all(bits, true);
	std::size_t next = 0;
	for (auto _ : state) {
		bm.expect_done(spbm_unset_bit(bm.map(), bits[next]));
		if (++next == bits.size()) {
			state.PauseTiming();
			bm.set_all(bits, true);
			next = 0;
			state.ResumeTiming();
		}
	}
	zsvbench::report_ops(state, 1);
}

// One operation is a set and the unset of the same bit on an otherwise empty bitmap: the
// page comes from the spare and goes back to it.
void bitmap_set_unset(benchmark::State &state, pattern p)
{
	Bitmap bm(state);
	const std::vector<u64> bits = bits_of(p);
	std::size_t next = 0;
	for (auto _ : state) {
		bm.expect_done(spbm_set_bit(bm.map(), bits[next]));
		bm.expect_done(spbm_unset_bit(bm.map(), bits[next]));
		if (++next == bits.size())
			next = 0;
	}
	zsvbench::report_ops(state, 1);
}

// One operation searches a run of SEARCH_RUN bits, as a 1 MiB snapshot read of 4 KiB
// blocks does, to its end: for a set bit where none is (an untouched region, its page
// missing or present and empty of the run), for a clear bit where all are set (a copied one).
constexpr u64 SEARCH_RUN = 256;

enum class region { untouched, untouched_page_present, copied };

void bitmap_find_next(benchmark::State &state, region r)
{
	Bitmap bm(state);
	if (!bm.ready())
		return;
	const u64 runs = DENSE_RUN / SEARCH_RUN;
	std::vector<u64> bits;
	if (r == region::copied) {
		bits = bits_of(pattern::dense);
	} else if (r == region::untouched_page_present) {
		for (u64 b = SEARCH_RUN - 1; b < DENSE_RUN; b += SEARCH_RUN * 2) // every other run holds its last bit
			bits.push_back(b);
	}
	bm.set_all(bits, true);
	const bool want_set = r != region::copied;
	u64 next = r == region::untouched_page_present ? 1 : 0; // runs whose bits are all clear
	for (auto _ : state) {
		const u64 from = next * SEARCH_RUN;
		const u64 found = want_set ? spbm_find_next_set(bm.map(), from, from + SEARCH_RUN)
					   : spbm_find_next_clear(bm.map(), from, from + SEARCH_RUN);
		if (found != from + SEARCH_RUN)
			state.SkipWithError("search found a bit in the run");
		next += r == region::untouched_page_present ? 2 : 1;
		if (next >= runs)
			next = r == region::untouched_page_present ? 1 : 0;
	}
	zsvbench::report_ops(state, 1);
}

// One operation reads a window of 64 bits as a mask: of pages that hold nothing, of set
// bits, or of set bits whose window straddles two pages.
enum class window { untouched, copied, straddling };

void bitmap_read_mask(benchmark::State &state, window w)
{
	Bitmap bm(state);
	if (!bm.ready())
		return;
	const u64 windows = DENSE_RUN / 64;
	// A straddling window starts 32 bits before a page's end.
	const u64 offset = w == window::straddling ? BITS_PER_PAGE - 32 : 0;
	if (w != window::untouched)
		bm.set_all(bits_of(pattern::dense), true);
	const u64 expected = w == window::untouched ? 0 : ~0ull;
	u64 next = 0;
	for (auto _ : state) {
		const u64 first = w == window::straddling ? next * BITS_PER_PAGE + offset : next * 64;
		if (spbm_read_mask(bm.map(), first, 64) != expected)
			state.SkipWithError("the window read the wrong bits");
		if (++next == (w == window::straddling ? DENSE_RUN / BITS_PER_PAGE - 1 : windows))
			next = 0;
	}
	zsvbench::report_ops(state, 1);
}

// One operation marks the 16 bits of an extent with one try set and clears them with one
// unset, as a whole copy of a 64 KiB extent of 4 KiB blocks does to the copying map: the
// page comes from the spare and goes back to it. A straddling run has 8 bits on each side
// of a page edge, and takes and gives back two pages. A single block's copy marks one bit
// of a mask, on a page of its own.
enum class mask_run { extent, straddling, single_block };

constexpr u64 EXTENT_RUN_MASK = 0xffff;

void bitmap_mask_set_unset(benchmark::State &state, mask_run run)
{
	Bitmap bm(state);
	const std::vector<u64> bits = bits_of(run == mask_run::extent ? pattern::dense : pattern::sparse);
	const u64 mask = run == mask_run::single_block ? 1 : EXTENT_RUN_MASK;
	std::size_t next = 0;
	for (auto _ : state) {
		// The edge after the bit's page, or before it for the device's last page.
		const u64 page = bits[next] / BITS_PER_PAGE;
		const u64 edge = (page + 1 < DEVICE_BITS / BITS_PER_PAGE ? page + 1 : page) * BITS_PER_PAGE;
		const u64 first = run == mask_run::extent ? bits[next] * 16 : run == mask_run::straddling ? edge - 8 : bits[next];
		bm.expect_done(spbm_try_set_mask(bm.map(), first, mask));
		bm.expect_done(spbm_unset_mask(bm.map(), first, mask));
		if (++next == (run == mask_run::extent ? bits.size() / 16 : bits.size()))
			next = 0;
	}
	zsvbench::report_ops(state, 1);
}

using zsvbench::fixed_iterations_from_env;

BENCHMARK_CAPTURE(bitmap_set, dense, pattern::dense)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_set, sparse, pattern::sparse)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_check, dense, pattern::dense, false)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_check, sparse, pattern::sparse, false)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_check, untouched, pattern::sparse, true)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_unset, dense, pattern::dense)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_unset, sparse, pattern::sparse)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_set_unset, dense, pattern::dense)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_set_unset, sparse, pattern::sparse)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_find_next, untouched, region::untouched)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_find_next, untouched_page_present, region::untouched_page_present)
	->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_find_next, copied, region::copied)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_read_mask, untouched, window::untouched)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_read_mask, copied, window::copied)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_read_mask, straddling, window::straddling)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_mask_set_unset, extent, mask_run::extent)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_mask_set_unset, straddling, mask_run::straddling)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(bitmap_mask_set_unset, single_block, mask_run::single_block)->Apply(fixed_iterations_from_env<1>);

} // namespace
