// interceptor_bench.cpp: what the origin write interceptor costs per bio. Reads, and
// rewrites of blocks already copied out, pass through it to the disk; the same bios on a
// disk without a session are the baseline; rewrites also with the session's backing file on
// the disk, whose own blocks every write is tested against. A first write of a block is held back while
// the block is read into a page and queued to the IO thread, which stores it in the
// backing file: those benchmarks count the whole path, the backing file's share included,
// for sequential, dense random and sparse first writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "bench/micro/fixed_iterations.h"
#include "bench/micro/snapshot_rig.h"
#include "driver/backing_file_blocks.h"
#include "driver/chunk_bitmap.h"

namespace {

using zsvbench::BioBatch;
using zsvbench::SnapshotRig;

constexpr unsigned BATCH = 256;
// 64 MiB: 64 batches of first writes before the session has to be renewed.
constexpr u64 DISK_BLOCKS = 16384;

// snapshotted_own_file: the session's backing file lies on the disk too (its blocks are the
// session's own), as with a single volume: writes elsewhere are tested against its blocks.
// snapshotted_tracked: the session tracks the disk's changes too, and every rewrite but the
// first batch's falls into units already marked.
enum class disk_state { plain, snapshotted, snapshotted_own_file, snapshotted_tracked };

// Blocks at the disk's end that the own backing file takes.
constexpr u64 OWN_FILE_BLOCKS = 1024;

// A backing file preallocated at the end of the rig's disk, its blocks claimed as the
// running session's own while it lives.
class OwnBackingFile {
public:
	explicit OwnBackingFile(SnapshotRig &rig) : rig_(rig), file_(sim::create_file(sim::FileShape::iter, true))
	{
		const u64 bytes = OWN_FILE_BLOCKS * zsvbench::BLOCK_SIZE;
		const u64 at = (rig.disk_blocks() - OWN_FILE_BLOCKS) * zsvbench::BLOCK_SIZE;
		sim::set_file_bytes(file_.file, std::vector<unsigned char>(bytes, 0));
		sim::place_file(file_.file, rig.origin()->bd_dev,
				{{0, at, bytes, {}, KAPI_FILE_EXTENT_UNWRITTEN | KAPI_FILE_EXTENT_LAST, {}}});
		std::vector<unsigned char> map_area(4096);
		kapi_loff_t limit = 0;
		claimed_ = claim_own_blocks(rig.session(), file_.file, reinterpret_cast<unsigned long>(map_area.data()),
					    static_cast<int>(map_area.size()), &limit) == own_file_claim::claimed;
	}
	~OwnBackingFile()
	{
		if (claimed_)
			release_own_blocks(rig_.session());
		sim::close_fd(file_.fd);
	}
	OwnBackingFile(const OwnBackingFile &) = delete;
	OwnBackingFile &operator=(const OwnBackingFile &) = delete;
	bool claimed() const { return claimed_; }

private:
	SnapshotRig &rig_;
	sim::NewFile file_;
	bool claimed_ = false;
};

// Reads or writes of the same BATCH blocks, again and again.
void repeated_io(benchmark::State &state, unsigned op, disk_state ds)
{
	SnapshotRig rig(DISK_BLOCKS);
	std::optional<OwnBackingFile> own_file;
	if (ds != disk_state::plain) {
		if (!rig.start(false, sim::FileShape::read_write, ds == disk_state::snapshotted_tracked)) {
			state.SkipWithError("session start failed");
			return;
		}
		// Every block the batch writes is copied out already.
		for (u64 blk = 0; blk < BATCH; blk++)
			if (spbm_set_bit(rig.session()->cowed, blk) != 1) {
				state.SkipWithError("cowed bit not set");
				return;
			}
		if (ds == disk_state::snapshotted_own_file && !own_file.emplace(rig).claimed()) {
			state.SkipWithError("own backing file not claimed");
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

// Where a batch of first writes falls: one block after the other; the same blocks in a
// random order (dense: every block of each 64 KiB extent is written); or a block in each
// of BATCH extents (sparse: no write meets another in its extent).
enum class write_pattern { sequential, dense_random, sparse };

constexpr u64 EXTENT_BLOCKS = 16; // 64 KiB

// The blocks of the batch that starts at block first, and how many blocks the batch spans.
u64 batch_blocks(write_pattern pattern, u64 first, std::mt19937 &random, std::vector<u64> *blocks)
{
	const u64 stride = pattern == write_pattern::sparse ? EXTENT_BLOCKS : 1;
	for (unsigned i = 0; i < BATCH; i++)
		(*blocks)[i] = first + i * stride;
	if (pattern == write_pattern::dense_random)
		std::shuffle(blocks->begin(), blocks->end(), random);
	return BATCH * stride;
}

// Writes of blocks never written since the session started; the backing file holds every
// copy before the batch counts as done. Its shape says how copies reach it: read_write
// through the write area, iter (a file that does direct I/O) by direct writes.
void first_writes(benchmark::State &state, write_pattern pattern, sim::FileShape backing_shape)
{
	SnapshotRig rig(DISK_BLOCKS);
	if (!rig.start(true, backing_shape)) {
		state.SkipWithError("session start failed");
		return;
	}
	BioBatch batch(rig.origin(), BATCH);
	std::vector<u64> blocks(BATCH);
	std::mt19937 random(7);
	u64 next = 0;
	for (auto _ : state) {
		const u64 span = batch_blocks(pattern, next, random, &blocks);
		if (next + span > rig.disk_blocks()) {
			state.PauseTiming();
			rig.stop();
			const bool started = rig.start(true, backing_shape);
			next = 0;
			batch_blocks(pattern, next, random, &blocks);
			state.ResumeTiming();
			if (!started) {
				state.SkipWithError("session restart failed");
				break;
			}
		}
		if (!batch.run_blocks(KAPI_REQ_OP_WRITE, blocks) || !rig.read_snapshot_block(*std::max_element(blocks.begin(), blocks.end()))) {
			state.SkipWithError("a bio failed");
			break;
		}
		if (!spbm_check_bit(rig.session()->cowed, blocks[0])) {
			state.SkipWithError("the write passed without a copy");
			break;
		}
		next += span;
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
BENCHMARK_CAPTURE(repeated_io, rewrite_tracked, KAPI_REQ_OP_WRITE, disk_state::snapshotted_tracked)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK_CAPTURE(repeated_io, rewrite_intercepted_own_file, KAPI_REQ_OP_WRITE, disk_state::snapshotted_own_file)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK_CAPTURE(first_writes, sequential, write_pattern::sequential, sim::FileShape::read_write)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK_CAPTURE(first_writes, dense_random, write_pattern::dense_random, sim::FileShape::read_write)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK_CAPTURE(first_writes, sparse, write_pattern::sparse, sim::FileShape::read_write)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK_CAPTURE(first_writes, sequential_direct, write_pattern::sequential, sim::FileShape::iter)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK_CAPTURE(first_writes, dense_random_direct, write_pattern::dense_random, sim::FileShape::iter)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);
BENCHMARK_CAPTURE(first_writes, sparse_direct, write_pattern::sparse, sim::FileShape::iter)
	->UseRealTime()->Apply(fixed_iterations_from_env<BATCH>);

} // namespace
