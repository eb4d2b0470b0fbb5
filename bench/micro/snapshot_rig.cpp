// snapshot_rig.cpp: the benchmarks' snapshot sessions and bio batches (see snapshot_rig.h).
#include "bench/micro/snapshot_rig.h"

#include <cstdio>
#include <thread>

#include "driver/locks.h"
#include "driver/zsvdriver.h"

namespace zsvbench {

namespace {
// This holds 16 blocks of BLOCK_SIZE.
constexpr unsigned LENT_BUFFER_SIZE = 64 * 1024;
} // namespace

SnapshotRig::SnapshotRig(u64 disk_blocks) : disk_blocks_(disk_blocks)
{
	sim::reset();
	if (sim::load_module() != 0)
		std::fprintf(stderr, "rig: module load failed\n");
	client_ = sim::task_create("zesvane");
	// From here on the calling thread acts as the client, so the control device is opened under
	// that task.
	as_client_.emplace(client_);
	control_ = sim::open_control();
	sim::DiskLayout layout;
	layout.name = "sda";
	// A disk of 16384 blocks gets 16384 * 8 = 131072 sectors, which is 64 MiB.
	layout.sectors = disk_blocks * SECTORS_PER_BLOCK;
	layout.kind = sim::DiskKind::bio_based;
	disk_ = sim::disk_create(layout);
	origin_ = sim::disk_bdev(disk_);
	sim::mount(origin_, BLOCK_SIZE);
	read_buffer_.resize(BLOCK_SIZE);
}

SnapshotRig::~SnapshotRig()
{
	// The session has to end first, because stop() sends its command through control_, which is
	// closed next.
	stop();
	if (control_)
		sim::close(control_);
	sim::unmount(origin_);
	sim::disk_destroy(disk_);
	sim::unload_module();
	as_client_.reset();
	sim::reset();
}

long SnapshotRig::command(unsigned cmd, void *arg)
{
	return sim::ioctl(control_, cmd, reinterpret_cast<unsigned long>(arg));
}

// A failure partway leaves what was already set up in the members; stop(), which the destructor
// also calls, takes it down.
bool SnapshotRig::start(bool lend_io_thread, sim::FileShape backing_shape, bool track_changes)
{
	if (!control_)
		return false;
	snap_shot_request request = {};
	request.major = static_cast<int>(KAPI_MAJOR(origin_->bd_dev));
	request.minor = static_cast<int>(KAPI_MINOR(origin_->bd_dev));
	request.mode = USER_SPACE_FILE | (track_changes ? CTS : 0);
	std::snprintf(request.device_name, sizeof request.device_name, "sda");
	std::snprintf(request.device_path, sizeof request.device_path, "/dev/sda");
	std::snprintf(request.backing_file, sizeof request.backing_file, "/var/bench");
	if (command(ZSV_StartZV2, &request) != 0)
		return false;
	// The driver hands the new session's id back in the request itself.
	id_ = request.id;
	{
		// The lock covers only the lookup; session_ is then used without it until stop() clears
		// it.
		sem_guard guard(&session_list_lock);
		session_ = get_cow_session_by_id(id_);
	}
	if (!session_ || !lend_io_thread)
		return session_ != nullptr;

	backing_ = sim::create_file(backing_shape, true, client_);
	// The driver gets this buffer's raw address, so the vector must not be resized while the lent
	// thread runs.
	lent_buffer_.assign(LENT_BUFFER_SIZE, 0);
	q9_thread_info ti = {};
	ti.session_id = id_;
	ti.file_fd = backing_.fd;
	ti.buffer_size = static_cast<int>(lent_buffer_.size());
	ti.user_addr = reinterpret_cast<unsigned long>(lent_buffer_.data());
	// ti is captured by value because the thread outlives this call; the captured copy is const,
	// hence a second, writable one for the ioctl.
	io_thread_ = std::make_unique<sim::TaskThread>(sim::task_create("zesvane-io", client_, true), [this, ti] {
		q9_thread_info arg = ti;
		sim::ioctl(control_, ZSV_RunIOThread, reinterpret_cast<unsigned long>(&arg));
	});
	snap_shot_request wait = {};
	wait.id = id_;
	if (command(ZSV_ThreadWaitTimeout, &wait) != 0)
		return false;
	// The snapshot device's minor number is the session id.
	return kapi_bdev_open_by_dev(KAPI_MKDEV(ZSV_CLONE_MAJOR, id_), &snapshot_) == 0;
}

// Each handle is cleared once released, so a second call does nothing. The order matters: stopping
// the session makes the lent thread's ioctl return, so the join comes after it, and the backing
// file is closed only when that thread is gone.
void SnapshotRig::stop()
{
	if (snapshot_) {
		kapi_bdev_fput(snapshot_);
		snapshot_ = nullptr;
	}
	if (id_) {
		snap_shot_request request = {};
		request.id = id_;
		command(ZSV_StopZV, &request);
		id_ = 0;
		session_ = nullptr;
	}
	if (io_thread_) {
		io_thread_->join();
		io_thread_.reset();
	}
	if (backing_.fd >= 0) {
		sim::close_fd(backing_.fd, client_);
		backing_ = {-1, nullptr};
	}
}

bool SnapshotRig::read_snapshot_block(u64 blk)
{
	if (!snapshot_)
		return false;
	// Block 3, for example, is read from sector 24.
	const bool read = sim::bdev_read(kapi_file_bdev(snapshot_), blk * SECTORS_PER_BLOCK, read_buffer_.data(),
					 BLOCK_SIZE) == KAPI_BLK_STS_OK;
	// The thread serves on while the copies before the read are still being written.
	while (backing_.file && sim::direct_io_in_flight(backing_.file))
		std::this_thread::yield();
	return read;
}

block_device *SnapshotRig::snapshot_device() const { return snapshot_ ? kapi_file_bdev(snapshot_) : nullptr; }

BioBatch::BioBatch(block_device *bdev, unsigned count)
{
	for (unsigned i = 0; i < count; i++) {
		bio *b = kapi_bio_alloc(bdev, 1, KAPI_REQ_OP_READ, KAPI_GFP_KERNEL, nullptr);
		page *pg = kapi_alloc_page(KAPI_GFP_KERNEL);
		// Each object is stored before the check below, so that release() also frees the half of a
		// pair that did succeed.
		if (b)
			bios_.push_back(b);
		if (pg)
			pages_.push_back(pg);
		if (!b || !pg || kapi_bio_add_page(b, pg, BLOCK_SIZE, 0) != BLOCK_SIZE) {
			// An empty batch, which every run reports as failed.
			std::fprintf(stderr, "bio batch: allocation failed\n");
			release();
			return;
		}
	}
}

BioBatch::~BioBatch() { release(); }

void BioBatch::release()
{
	// The bios go before the pages they point to; clearing both vectors lets the destructor run
	// after a failed constructor.
	for (bio *b : bios_)
		kapi_bio_put(b);
	for (page *pg : pages_)
		kapi_free_page(pg);
	bios_.clear();
	pages_.clear();
}

void BioBatch::ended(bio *b)
{
	auto *batch = static_cast<BioBatch *>(kapi_bio_private(b));
	// The failure is recorded before the count drops, so a waiter that sees zero also sees the
	// failure.
	if (kapi_bio_status(b) != KAPI_BLK_STS_OK)
		batch->failed_.store(true);
	// fetch_sub returns the count before the decrement, so the last bio to end finds 1.
	if (batch->outstanding_.fetch_sub(1) == 1) {
		std::lock_guard<std::mutex> guard(batch->lock_);
		batch->all_ended_.notify_all();
	}
}

// The bios are reused from run to run, so operation, position, length, status and callback are all
// set anew each time.
void BioBatch::submit(unsigned i, unsigned op, u64 blk)
{
	bio *b = bios_[i];
	kapi_bio_set_opf(b, op);
	kapi_bio_set_sector(b, blk * SECTORS_PER_BLOCK);
	kapi_bio_reset_iter(b, BLOCK_SIZE);
	kapi_bio_set_status(b, KAPI_BLK_STS_OK);
	kapi_bio_set_private(b, this);
	kapi_bio_set_end_io(b, ended);
	kapi_submit_bio_noacct(b);
}

bool BioBatch::wait()
{
	std::unique_lock<std::mutex> held(lock_);
	all_ended_.wait(held, [this] { return outstanding_.load() == 0; });
	// An empty batch has nothing outstanding and gets here at once; the second test makes it count
	// as failed.
	return !failed_.load() && !bios_.empty();
}

bool BioBatch::run(unsigned op, u64 first_block)
{
	failed_.store(false);
	// The full count is set before the first submission; counting up bio by bio could let an early
	// completion reach zero while others are still to be submitted.
	outstanding_.store(size());
	for (unsigned i = 0; i < size(); i++)
		submit(i, op, first_block + i);
	return wait();
}

bool BioBatch::run_blocks(unsigned op, const std::vector<u64> &blocks)
{
	// A list of the wrong length is refused before anything is submitted, since blocks is indexed
	// by bio number.
	if (blocks.size() != size())
		return false;
	failed_.store(false);
	outstanding_.store(size());
	for (unsigned i = 0; i < size(); i++)
		submit(i, op, blocks[i]);
	return wait();
}

} // namespace zsvbench
