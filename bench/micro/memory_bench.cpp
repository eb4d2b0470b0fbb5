// memory_bench.cpp: where the driver's memory goes under random 4 KiB writes that nobody
// fetches: 32 MiB of them (each block of the region once, in a random order) to a tracked
// 64 MiB disk, with change tracking alone (a session started it and ended) and during a
// snapshot session's first writes. Counters: the bytes the writes added, held once every
// copy is in the backing file, by kind (pages, kmalloc, slab objects), and the most pages
// live at once during the writes, each per GiB written; and the runs of changed units
// queued for a fetch, which show that tracking saw the writes. The change map's first page
// is the spare page the change queue keeps at hand from the start (a fetch puts one back),
// so tracking adds nothing here until its changes span more than 2 GiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "bench/micro/snapshot_rig.h"
#include "driver/change_records.h"

namespace {

using zsvbench::BioBatch;
using zsvbench::SnapshotRig;

constexpr unsigned BATCH = 256;
constexpr u64 DISK_BLOCKS = 16384;  // 64 MiB
constexpr u64 WRITTEN_BLOCKS = 8192; // 32 MiB
constexpr double MIB_PER_GIB_WRITTEN = static_cast<double>(1ull << 30) / (WRITTEN_BLOCKS * zsvbench::BLOCK_SIZE);

enum class writer { tracking_alone, session };

double added(unsigned long after, unsigned long before)
{
	return static_cast<double>(after) - static_cast<double>(before);
}

void written_memory(benchmark::State &state, writer who)
{
	for (auto _ : state) {
		SnapshotRig rig(DISK_BLOCKS);
		if (!rig.start(true, sim::FileShape::read_write, true)) {
			state.SkipWithError("session start failed");
			return;
		}
		if (who == writer::tracking_alone)
			rig.stop();
		std::vector<u64> order(WRITTEN_BLOCKS);
		std::iota(order.begin(), order.end(), 0);
		std::shuffle(order.begin(), order.end(), std::mt19937(7));
		BioBatch batch(rig.origin(), BATCH);
		const sim::LiveObjects before = sim::live_objects();
		sim::reset_peak_live_pages();
		for (u64 first = 0; first < WRITTEN_BLOCKS; first += BATCH) {
			const std::vector<u64> blocks(order.begin() + static_cast<long>(first),
						      order.begin() + static_cast<long>(first + BATCH));
			if (!batch.run_blocks(KAPI_REQ_OP_WRITE, blocks)) {
				state.SkipWithError("a write failed");
				return;
			}
		}
		// a snapshot read waits for every copy queued before it: then none is in flight
		if (who == writer::session && !rig.read_snapshot_block(order.back())) {
			state.SkipWithError("a snapshot read failed");
			return;
		}
		const sim::LiveObjects after = sim::live_objects();
		const double mib = 1.0 / (1 << 20);
		state.counters["held_pages"] = added(after.pages, before.pages) * KAPI_PAGE_SIZE * mib * MIB_PER_GIB_WRITTEN;
		state.counters["held_kmalloc"] =
			added(after.kmalloc_bytes, before.kmalloc_bytes) * mib * MIB_PER_GIB_WRITTEN;
		state.counters["held_slab"] = added(after.slab_bytes, before.slab_bytes) * mib * MIB_PER_GIB_WRITTEN;
		state.counters["kmalloc_objects"] = added(after.kmalloc, before.kmalloc);
		state.counters["slab_objects"] = added(after.slab_objects, before.slab_objects);
		state.counters["change_runs_queued"] = atomic_read(&record_list_lenght);
		state.counters["peak_pages"] =
			added(sim::peak_live_pages(), before.pages) * KAPI_PAGE_SIZE * mib * MIB_PER_GIB_WRITTEN;
	}
}
BENCHMARK_CAPTURE(written_memory, tracking_alone, writer::tracking_alone)->Iterations(1);
BENCHMARK_CAPTURE(written_memory, session, writer::session)->Iterations(1);

} // namespace
