// interceptor_bench.cpp: what the origin write interceptor costs per bio. Reads, and
// rewrites of blocks already copied out, pass through it to the disk; the same bios on a
// disk without a session are the baseline. A first write of a block is held back while
// the block is read into a page and queued to the IO thread, which stores it in the
// backing file: that benchmark counts the whole path, the backing file's share included.
#include <benchmark/benchmark.h>

#include "bench/micro/fixed_iterations.h"
#include "bench/micro/snapshot_rig.h"
#include "driver/chunk_bitmap.h"

namespace {

using zsvbench::BioBatch;
using zsvbench::SnapshotRig;

constexpr unsigned BATCH = 256;
// 64 MiB: 64 batches of first writes before the session has to be renewed.
constexpr u64 DISK_BLOCKS = 16384;

enum class disk_state { plain, snapshotted };

// Reads or writes of the same BATCH blocks, again and again.
void repeated_io(benchmark::State &state, unsigned op, disk_state ds)
{
	SnapshotRig rig(DISK_BLOCKS);
	if (ds == disk_state::snapshotted) {
		if (!rig.start(false)) {
			state.SkipWithError("session start failed");
			return;
		}
		// Every block the batch writes is copied out already.
		for (u64 blk = 0; blk < BATCH; blk++)
			if (spbm_set_bit(rig.session()->cowed, blk) != 1) {
				state.SkipWithError("cowed bit not set");
				return;
			}
	}
	BioBatch batch(rig.origin(), BATCH);
	for (auto _ : state) {
		if (!batch.run(op, 0)) {
			state.SkipWithError("a bio failed");
			break;
		}
	}
	zsvbench::report_ops(state, BATCH);
}

// Writes of blocks never written since the session started; the backing file holds every
// copy before the batch counts as done.
void first_writes(benchmark::State &state)
{
	SnapshotRig rig(DISK_BLOCKS);
	if (!rig.start(true)) {
		state.SkipWithError("session start failed");
		return;
	}
	BioBatch batch(rig.origin(), BATCH);
	u64 next = 0;
	for (auto _ : state) {
		if (next + BATCH > rig.disk_blocks()) {
			state.PauseTiming();
			rig.stop();
			const bool started = rig.start(true);
			next = 0;
			state.ResumeTiming();
			if (!started) {
				state.SkipWithError("session restart failed");
				break;
			}
		}
		if (!batch.run(KAPI_REQ_OP_WRITE, next) || !rig.read_snapshot_block(next + BATCH - 1)) {
			state.SkipWithError("a bio failed");
			break;
		}
		if (!spbm_check_bit(rig.session()->cowed, next)) {
			state.SkipWithError("the write passed without a copy");
			break;
		}
		next += BATCH;
	}
	zsvbench::report_ops(state, BATCH);
}

using zsvbench::fixed_iterations_from_env;

BENCHMARK_CAPTURE(repeated_io, read_plain, KAPI_REQ_OP_READ, disk_state::plain)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK_CAPTURE(repeated_io, read_intercepted, KAPI_REQ_OP_READ, disk_state::snapshotted)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK_CAPTURE(repeated_io, write_plain, KAPI_REQ_OP_WRITE, disk_state::plain)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK_CAPTURE(repeated_io, rewrite_intercepted, KAPI_REQ_OP_WRITE, disk_state::snapshotted)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK(first_writes)->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);

} // namespace
