// snapshot_read_bench.cpp: what a sequential read of the snapshot device costs against the
// same read of the origin. Each operation is one 1 MiB read bio: of the origin (the
// baseline, passing the interceptor of the running session), of snapshot blocks still on
// the origin (forwarded there), and of snapshot blocks already copied out (served by the
// lent IO thread from its memory backing file, through its read area, or by direct reads
// when the file does direct I/O). Copies made in device order lie in the backing file in
// that order; copies made by writes in random order lie scattered, a slot per chunk in the
// order of the chunks' first writes, so that one read becomes a store read per chunk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "bench/micro/fixed_iterations.h"
#include "bench/micro/snapshot_rig.h"
#include "driver/chunk_bitmap.h"

namespace {

using zsvbench::BioBatch;
using zsvbench::SnapshotRig;

constexpr unsigned READ_BYTES = 1024 * 1024;
constexpr unsigned BLOCKS_PER_READ = READ_BYTES / zsvbench::BLOCK_SIZE;
constexpr unsigned READS_PER_PASS = 16;
constexpr u64 DISK_BLOCKS = BLOCKS_PER_READ * READS_PER_PASS; // 16 MiB, read end to end per iteration

enum class source { origin, snapshot_untouched, snapshot_copied, snapshot_copied_direct, snapshot_scattered_direct };

// Every block is written once through the origin, in device order or in random order, so
// that its old contents are copied out; the snapshot read that follows is queued behind the
// copies and ends once they are all in the backing file.
bool copy_out_every_block(SnapshotRig &rig, bool random_order)
{
	std::vector<u64> order(DISK_BLOCKS);
	std::iota(order.begin(), order.end(), 0);
	if (random_order)
		std::shuffle(order.begin(), order.end(), std::mt19937_64(0x5eed));
	BioBatch batch(rig.origin(), BLOCKS_PER_READ);
	for (auto at = order.begin(); at != order.end(); at += BLOCKS_PER_READ)
		if (!batch.run_blocks(KAPI_REQ_OP_WRITE, std::vector<u64>(at, at + BLOCKS_PER_READ)))
			return false;
	if (!rig.read_snapshot_block(DISK_BLOCKS - 1))
		return false;
	for (u64 blk = 0; blk < DISK_BLOCKS; blk++)
		if (spbm_check_bit(rig.session()->cowed, blk) != 1)
			return false;
	return true;
}

void sequential_reads(benchmark::State &state, source from)
{
	SnapshotRig rig(DISK_BLOCKS);
	const bool scattered = from == source::snapshot_scattered_direct;
	const bool direct = from == source::snapshot_copied_direct || scattered;
	const bool copied = from == source::snapshot_copied || direct;
	if (!rig.start(true, direct ? sim::FileShape::iter : sim::FileShape::read_write)) {
		state.SkipWithError("session start failed");
		return;
	}
	if (copied && !copy_out_every_block(rig, scattered)) {
		state.SkipWithError("copy-out failed");
		return;
	}
	block_device *bdev = from == source::origin ? rig.origin() : rig.snapshot_device();
	std::vector<unsigned char> buffer(READ_BYTES);
	for (auto _ : state) {
		for (u64 blk = 0; blk < DISK_BLOCKS; blk += BLOCKS_PER_READ) {
			if (sim::bdev_read(bdev, blk * zsvbench::SECTORS_PER_BLOCK, buffer.data(), READ_BYTES) !=
			    KAPI_BLK_STS_OK) {
				state.SkipWithError("a read failed");
				return;
			}
		}
		benchmark::DoNotOptimize(buffer.data());
	}
	state.SetBytesProcessed(static_cast<long long>(state.iterations()) * READS_PER_PASS * READ_BYTES);
	zsvbench::report_ops(state, READS_PER_PASS);
}

using zsvbench::fixed_iterations_from_env;

BENCHMARK_CAPTURE(sequential_reads, origin, source::origin)
	->UseRealTime()->Apply(fixed_iterations_from_env<READS_PER_PASS>);
BENCHMARK_CAPTURE(sequential_reads, snapshot_untouched, source::snapshot_untouched)
	->UseRealTime()->Apply(fixed_iterations_from_env<READS_PER_PASS>);
BENCHMARK_CAPTURE(sequential_reads, snapshot_copied, source::snapshot_copied)
	->UseRealTime()->Apply(fixed_iterations_from_env<READS_PER_PASS>);
BENCHMARK_CAPTURE(sequential_reads, snapshot_copied_direct, source::snapshot_copied_direct)
	->UseRealTime()->Apply(fixed_iterations_from_env<READS_PER_PASS>);
BENCHMARK_CAPTURE(sequential_reads, snapshot_scattered_direct, source::snapshot_scattered_direct)
	->UseRealTime()->Apply(fixed_iterations_from_env<READS_PER_PASS>);

} // namespace
