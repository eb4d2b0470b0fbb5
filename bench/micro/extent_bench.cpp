// extent_bench.cpp: the extent map at a million entries. Adding: one iteration fills an
// empty map with a million keys, ascending (chunks copied in device order) or random.
// Searching: a map of a million keys, looked up in the same two orders.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "bench/micro/fixed_iterations.h"
#include "driver/chunk_extent.h"
#include "sim/sim.h"

namespace {

constexpr long long ENTRIES = 1 << 20;

enum class order { ascending, random };

// Distinct keys: 0 .. ENTRIES - 1 in order, or the same keys spread over the whole 64-bit
// range and shuffled.
std::vector<u64> keys_in(order o)
{
	std::vector<u64> keys(ENTRIES);
	std::iota(keys.begin(), keys.end(), 0);
	if (o == order::random) {
		std::mt19937_64 rng(0x5eed);
		for (u64 &k : keys)
			k = k << 44 | (rng() & ((1ull << 44) - 1)); // distinct through the high bits
		std::shuffle(keys.begin(), keys.end(), rng);
	}
	return keys;
}

// A fresh kernel, the node slab and one map, all freed at the end.
class ExtentMap {
public:
	explicit ExtentMap(benchmark::State &state)
	{
		sim::reset();
		if (extent_init_slabs() != 1)
			state.SkipWithError("extent_init_slabs failed");
		else
			renew();
	}
	~ExtentMap()
	{
		free_extent_map(map_);
		extent_destory_slabs();
	}
	ExtentMap(const ExtentMap &) = delete;
	ExtentMap &operator=(const ExtentMap &) = delete;

	extent_map *map() const { return map_; }

	// An empty map in place of the old one.
	void renew()
	{
		free_extent_map(map_);
		map_ = nullptr;
		if (init_extent_map(&map_) != 1)
			map_ = nullptr;
	}

	bool fill(const std::vector<u64> &keys)
	{
		for (u64 k : keys)
			if (!extent_add(map_, k, ~k))
				return false;
		return true;
	}

private:
	extent_map *map_ = nullptr;
};

void extent_add_million(benchmark::State &state, order o)
{
	ExtentMap em(state);
	const std::vector<u64> keys = keys_in(o);
	for (auto _ : state) {
		if (!em.map() || !em.fill(keys)) {
			state.SkipWithError("extent_add failed");
			break;
		}
		state.PauseTiming();
		em.renew();
		state.ResumeTiming();
	}
	zsvbench::report_ops(state, ENTRIES);
}

void extent_search_million(benchmark::State &state, order o)
{
	ExtentMap em(state);
	const std::vector<u64> keys = keys_in(o);
	if (!em.map() || !em.fill(keys))
		state.SkipWithError("extent_add failed");
	std::size_t next = 0;
	for (auto _ : state) {
		const extent_node *node = extent_search(em.map(), keys[next]);
		if (!node || node->value != ~keys[next]) {
			state.SkipWithError("extent_search missed a key");
			break;
		}
		if (++next == keys.size())
			next = 0;
	}
	zsvbench::report_ops(state, 1);
}

using zsvbench::fixed_iterations_from_env;

BENCHMARK_CAPTURE(extent_add_million, ascending, order::ascending)
	->Unit(benchmark::kMillisecond)
	->Apply(fixed_iterations_from_env<ENTRIES>);
BENCHMARK_CAPTURE(extent_add_million, random, order::random)
	->Unit(benchmark::kMillisecond)
	->Apply(fixed_iterations_from_env<ENTRIES>);
BENCHMARK_CAPTURE(extent_search_million, ascending, order::ascending)->Apply(fixed_iterations_from_env<1>);
BENCHMARK_CAPTURE(extent_search_million, random, order::random)->Apply(fixed_iterations_from_env<1>);

} // namespace
