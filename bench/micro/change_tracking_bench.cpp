// change_tracking_bench.cpp: what change tracking costs a write to a tracked device, and
// how much kernel memory the changes hold while nobody fetches them: 1 GiB of random 4 KiB
// writes (262144 of them) over devices of 16 GiB to 1 TiB.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/micro/fixed_iterations.h"
#include "driver/change_records.h"
#include "driver/change_tracking.h"
#include "driver/locks.h"
#include "driver/session.h"
#include "driver/zsvdriver.h"
#include "sim/sim.h"

namespace {

constexpr unsigned BATCH = 4096;
constexpr u64 WRITE_BYTES = 4096;
constexpr u64 GIB = 1ull << 30;
// The record cache's objects: a 48-byte record aligned to the 64-byte cache line.
constexpr u64 RECORD_BYTES = 64;

// A fresh kernel with one tracked device of the given length, and write bios at random
// 4 KiB offsets of it. The bios are made on a small disk: tracking knows the device by the
// length of its change-tracking record only.
class TrackedDevice {
public:
	TrackedDevice(benchmark::State &state, u64 device_bytes, unsigned writes) : state_(state)
	{
		sim::reset();
		init_session_registry();
		if (init_record_queue() != 0) {
			state_.SkipWithError("init_record_queue failed");
			return;
		}
		sim::DiskLayout layout;
		layout.name = "sdt";
		layout.sectors = 8192;
		disk_ = sim::disk_create(layout);
		block_device *bdev = sim::disk_bdev(disk_, 0);
		cts_ = static_cast<ct_session *>(kapi_kzalloc(sizeof(ct_session), KAPI_GFP_KERNEL));
		cts_->dev = kapi_bdev_dev(bdev);
		cts_->major = static_cast<int>(kapi_disk_major(disk_));
		cts_->first_minor = static_cast<int>(kapi_disk_first_minor(disk_));
		cts_->nr_sects = device_bytes / 512;
		{
			sem_guard guard(&session_list_lock);
			start_cts(cts_);
		}
		std::mt19937_64 rng(0x5eed);
		const u64 blocks = device_bytes / WRITE_BYTES;
		for (unsigned i = 0; i < writes; i++) {
			bio *b = kapi_bio_alloc(bdev, 1, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, nullptr);
			kapi_bio_set_sector(b, static_cast<kapi_sector_t>(rng() % blocks * (WRITE_BYTES / 512)));
			kapi_bio_reset_iter(b, static_cast<unsigned>(WRITE_BYTES));
			bios_.push_back(b);
		}
	}
	~TrackedDevice()
	{
		for (bio *b : bios_)
			kapi_bio_put(b);
		if (cts_)
			free_cts(cts_);
		shutdown_flush_changed_recores();
		destroy_record_queue();
		if (disk_)
			sim::disk_destroy(disk_);
	}
	TrackedDevice(const TrackedDevice &) = delete;
	TrackedDevice &operator=(const TrackedDevice &) = delete;

	void write_all()
	{
		for (bio *b : bios_)
			record_change(cts_, b, 0);
	}
	// Takes every queued change off, as a client that fetches would.
	void fetch_all()
	{
		std::vector<change_record_usr_v2> records(BATCH);
		for (;;) {
			change_recrod_request_v2 request{static_cast<int>(records.size()), 0, 0, records.data()};
			unblock_record_waiters();
			if (handle_ioctlGetChangedRecordsV2(reinterpret_cast<unsigned long>(&request)) <= 0 ||
			    request.inqueue == 0)
				return;
		}
	}

private:
	benchmark::State &state_;
	gendisk *disk_ = nullptr;
	ct_session *cts_ = nullptr;
	std::vector<bio *> bios_;
};

// A batch of random 4 KiB writes to a tracked 64 GiB device, fetched between batches
// (untimed), so that every batch records changes afresh.
void tracked_writes(benchmark::State &state)
{
	TrackedDevice device(state, 64 * GIB, BATCH);
	for (auto _ : state) {
		device.write_all();
		state.PauseTiming();
		device.fetch_all();
		state.ResumeTiming();
	}
	zsvbench::report_ops(state, BATCH);
}
BENCHMARK(tracked_writes)->Apply(zsvbench::fixed_iterations_from_env<BATCH>);

// The kernel memory that 1 GiB of random 4 KiB writes leaves queued, per device size (in
// GiB), with nobody fetching: pages and record-cache objects the writes added.
void tracking_memory(benchmark::State &state)
{
	const u64 device_bytes = static_cast<u64>(state.range(0)) * GIB;
	for (auto _ : state) {
		TrackedDevice device(state, device_bytes, static_cast<unsigned>(GIB / WRITE_BYTES));
		const sim::LiveObjects before = sim::live_objects();
		device.write_all();
		const sim::LiveObjects after = sim::live_objects();
		const double bytes = static_cast<double>(after.pages - before.pages) * KAPI_PAGE_SIZE +
				     static_cast<double>(after.slab_objects - before.slab_objects) * RECORD_BYTES;
		state.counters["MiB_per_GiB_written"] = bytes / (1 << 20);
		state.counters["records_queued"] = atomic_read(&record_list_lenght);
	}
}
BENCHMARK(tracking_memory)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Iterations(1);

} // namespace
