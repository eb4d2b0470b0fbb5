// snapshot_rig.h: what the interceptor benchmarks run on. A rig is a fresh user-space
// kernel with the module loaded, a client process holding the control device and a
// bio-based memory disk with a mounted file system; it starts and stops snapshot sessions
// on that disk as a client does, with or without a lent IO thread. A bio batch is a set of
// one-block bios that the calling task submits one after another and whose completions
// arrive on the interrupt thread, so that a batch costs one wait, not one per bio.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/session.h"
#include "sim/sim.h"

namespace zsvbench {

constexpr unsigned BLOCK_SIZE = 4096;
constexpr unsigned SECTORS_PER_BLOCK = BLOCK_SIZE / 512;

class SnapshotRig {
public:
	// The calling thread runs as the client until the rig ends.
	explicit SnapshotRig(u64 disk_blocks);
	~SnapshotRig();
	SnapshotRig(const SnapshotRig &) = delete;
	SnapshotRig &operator=(const SnapshotRig &) = delete;

	// A session on the disk; with an IO thread lent from the client, its backing file a
	// memory file of the given shape (an iter file does direct I/O) and its snapshot
	// device held open; with track_changes the session starts change tracking of the disk,
	// which goes on after it. False when any step failed.
	bool start(bool lend_io_thread, sim::FileShape backing_shape = sim::FileShape::read_write,
		   bool track_changes = false);
	// Stops the running session; its lent thread returns.
	void stop();

	cow_session *session() const { return session_; }
	block_device *origin() const { return origin_; }
	u64 disk_blocks() const { return disk_blocks_; }
	// Reads block blk of the snapshot device. For a copied block the read is queued behind
	// every copy queued before it, and returns once the backing file's direct writes have
	// completed too, so on return those copies are in the backing file.
	bool read_snapshot_block(u64 blk);
	// The snapshot device of the running session, null when none is open.
	block_device *snapshot_device() const;

private:
	long command(unsigned cmd, void *arg);

	u64 disk_blocks_;
	sim::Task *client_ = nullptr;
	std::optional<sim::TaskScope> as_client_;
	sim::ControlFile *control_ = nullptr;
	gendisk *disk_ = nullptr;
	block_device *origin_ = nullptr;
	int id_ = 0;
	cow_session *session_ = nullptr;
	sim::NewFile backing_ = {-1, nullptr};
	std::vector<unsigned char> lent_buffer_;
	std::unique_ptr<sim::TaskThread> io_thread_;
	file *snapshot_ = nullptr;
	std::vector<unsigned char> read_buffer_;
};

class BioBatch {
public:
	BioBatch(block_device *bdev, unsigned count);
	~BioBatch();
	BioBatch(const BioBatch &) = delete;
	BioBatch &operator=(const BioBatch &) = delete;

	// Submits bio i as op (KAPI_REQ_OP_*) of block first_block + i, for every bio, then
	// waits for all of them. True when every one ended without error.
	bool run(unsigned op, u64 first_block);
	// The same, bio i of block blocks[i]; blocks holds one block per bio.
	bool run_blocks(unsigned op, const std::vector<u64> &blocks);
	unsigned size() const { return static_cast<unsigned>(bios_.size()); }

private:
	static void ended(bio *b);
	void submit(unsigned i, unsigned op, u64 blk);
	bool wait();
	void release();

	std::vector<bio *> bios_;
	std::vector<page *> pages_;
	std::atomic<unsigned> outstanding_{0};
	std::atomic<bool> failed_{false};
	std::mutex lock_;
	std::condition_variable all_ended_;
};

} // namespace zsvbench
