// allocation_failure_test.cpp: every allocation a stage of a session's life makes is made
// to fail once in turn, each time in a fresh kernel: the start, the thread loan, the
// copy-out of origin writes, snapshot reads and writes, a change-record fetch, the stop and
// the unload. Each run must end in success or in the stage's own error or an invalidated
// session, never in a wrong image; then stop and unload must succeed and leave nothing
// allocated (the fixture's reset, and LeakSanitizer in the sanitizer build). A watchdog
// aborts a run that hangs.
#include "snapshot_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace snaptest {
namespace {

// Origin writes the copy-out stage makes; each block repeats the same allocation sites.
constexpr unsigned long long kBlocks = 4;
// Snapshot blocks read and written: those of the first 64 KiB extent come from the backing
// file (the copy-out's writes, which meet in that extent, copy it whole), the others from
// the origin.
constexpr unsigned long long kSnapshotBlocks = 16 + kBlocks;
constexpr auto kHangLimit = std::chrono::minutes(2);

enum class Stage { start, loan, copy_out, snapshot_read, snapshot_write, fetch, stop, unload };

const char *stage_name(Stage s)
{
	static const char *const names[] = {"start", "loan", "copy_out", "snapshot_read", "snapshot_write", "fetch", "stop", "unload"};
	return names[static_cast<int>(s)];
}

// Aborts the test binary when its scope lasts past kHangLimit: a hang is a finding.
class Watchdog {
public:
	explicit Watchdog(std::string what)
		: what_(std::move(what)), thread_([this] {
			  std::unique_lock<std::mutex> lock(mutex_);
			  if (!done_changed_.wait_for(lock, kHangLimit, [this] { return done_; })) {
				  std::fprintf(stderr, "watchdog: %s hangs\n", what_.c_str());
				  std::abort();
			  }
		  })
	{
	}
	~Watchdog()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			done_ = true;
		}
		done_changed_.notify_all();
		thread_.join();
	}

private:
	std::string what_;
	std::mutex mutex_;
	std::condition_variable done_changed_;
	bool done_ = false;
	std::thread thread_;
};

// Block I/O whose bios and pages are allocated before a fault is armed, so that only the
// driver's own allocations are counted and failed.
class BlockIO {
public:
	BlockIO(block_device *bdev, unsigned op, unsigned long long blocks)
	{
		for (unsigned long long blk = 0; blk < blocks; blk++) {
			page *pg = kapi_alloc_page(KAPI_GFP_KERNEL);
			bio *b = kapi_bio_alloc(bdev, 1, op, KAPI_GFP_KERNEL, nullptr);
			kapi_bio_set_sector(b, blk * kSectorsPerBlock);
			kapi_bio_add_page(b, pg, kBlock, 0);
			ios_.push_back({b, pg});
		}
	}
	~BlockIO()
	{
		for (auto &io : ios_) {
			kapi_bio_put(io.b);
			kapi_free_page(io.pg);
		}
	}
	BlockIO(const BlockIO &) = delete;
	BlockIO &operator=(const BlockIO &) = delete;

	void fill(unsigned long long blk, const std::vector<unsigned char> &bytes)
	{
		std::memcpy(kapi_page_address(ios_[blk].pg), bytes.data(), kBlock);
	}
	std::vector<unsigned char> bytes(unsigned long long blk) const
	{
		auto *p = static_cast<unsigned char *>(kapi_page_address(ios_[blk].pg));
		return {p, p + kBlock};
	}
	std::vector<kapi_blk_status_t> submit_all()
	{
		std::vector<kapi_blk_status_t> statuses;
		for (auto &io : ios_)
			statuses.push_back(sim::submit_bio_wait(io.b));
		return statuses;
	}

private:
	struct IO {
		bio *b;
		page *pg;
	};
	std::vector<IO> ios_;
};

std::vector<unsigned char> written_block(unsigned long long blk) { return filled(static_cast<unsigned char>(0xc0 + blk % 16)); }

class AllocationSweep : public SnapshotFixture, public ::testing::WithParamInterface<Stage> {
protected:
	// A fresh kernel for the next run.
	void reboot()
	{
		TearDown();
		lent_.clear();
		disks_.clear();
		lent_returned_.clear();
		id_ = 0;
		SetUp();
	}

	void make_origin()
	{
		disk_ = make_disk("sda", 8, 4096);
		origin_ = sim::disk_bdev(disk_);
		sim::mount(origin_, kBlock);
	}

	bool session_valid()
	{
		cow_session *cs = id_ > 0 ? session(id_) : nullptr;
		return cs && is_valid_session(cs);
	}

	// The stages before the one under test, run without a fault.
	void prepare(Stage until)
	{
		make_origin();
		for (Stage s : {Stage::start, Stage::loan, Stage::copy_out}) {
			if (s == until)
				return;
			run_stage(s, false);
			ASSERT_TRUE(session_valid()) << "preparing " << stage_name(s);
		}
	}

	// Waits until the lent thread attached or returned; true when it attached.
	bool thread_attached()
	{
		for (;;) {
			if (lent_returned_.back()->load())
				return false;
			cow_session *cs = session(id_);
			if (cs && atomic_read(&cs->thread_info->io_threads_started) > 0)
				return true;
			std::this_thread::yield();
		}
	}

	void lend()
	{
		auto returned = std::make_unique<std::atomic<bool>>(false);
		std::atomic<bool> *flag = returned.get();
		lent_returned_.push_back(std::move(returned));
		auto lent = std::make_unique<LentThread>();
		lent->backing = sim::create_file(sim::FileShape::read_write, true, client_);
		lent->buffer.resize(kLentBuffer);
		LentThread *raw = lent.get();
		sim::Task *io_task = sim::task_create("zesvane-io", client_, true);
		const int id = id_;
		raw->thread = std::make_unique<sim::TaskThread>(io_task, [this, raw, id, flag] {
			q9_thread_info ti = {};
			ti.session_id = id;
			ti.file_fd = raw->backing.fd;
			ti.buffer_size = static_cast<int>(raw->buffer.size());
			ti.user_addr = reinterpret_cast<unsigned long>(raw->buffer.data());
			raw->result = sim::ioctl(control_, ZSV_RunIOThread, reinterpret_cast<unsigned long>(&ti));
			flag->store(true);
		});
		lent_.push_back(std::move(lent));
	}

	// An ERR line was logged: a stage that fails says why.
	static bool logged_some_error()
	{
		for (const sim::LogLine &line : sim::log_lines())
			if (line.level == KAPI_LOG_ERR)
				return true;
		return false;
	}

	// The frozen image: each block the original, or every read an I/O error once the
	// session is invalidated.
	void expect_image_or_invalidated(const char *after)
	{
		if (id_ <= 0 || !session(id_))
			return;
		const bool valid = session_valid();
		for (unsigned long long blk = 0; blk < kSnapshotBlocks; blk++) {
			std::vector<unsigned char> bytes(kBlock);
			const kapi_blk_status_t status = read_snapshot_into(id_, blk * kSectorsPerBlock, bytes);
			if (valid) {
				EXPECT_EQ(status, KAPI_BLK_STS_OK) << after << ": block " << blk;
				if (status == KAPI_BLK_STS_OK) {
					EXPECT_EQ(bytes, original_block(blk)) << after << ": block " << blk;
				}
			} else {
				EXPECT_EQ(status, KAPI_BLK_STS_IOERR) << after << ": block " << blk;
			}
		}
		if (!valid) {
			EXPECT_NE(session_error(id_), "") << after << ": an invalidated session says why";
		}
	}

	// The stage's action with the armed fault (if any), disarmed right after.
	// Without a fault, it counts the allocations the action makes.
	template <typename F> auto arm_and(bool faulty, F action)
	{
		if (faulty)
			sim::fail_nth_allocation(armed_nth_);
		const unsigned long before = sim::allocation_count();
		auto result = action();
		action_allocations_ = sim::allocation_count() - before;
		sim::fail_nth_allocation(0);
		return result;
	}

	// Runs one stage; with faulty, the armed allocation failure may end it in its error.
	void run_stage(Stage s, bool faulty)
	{
		switch (s) {
		case Stage::start: {
			const int r = start(origin_, USER_SPACE_FILE | CTS);
			if (r > 0) {
				id_ = r;
			} else {
				EXPECT_TRUE(faulty) << "start failed with " << r;
				EXPECT_EQ(r, -1);
				EXPECT_TRUE(logged_some_error());
				EXPECT_EQ(session(1), nullptr) << "a failed start lists no session";
			}
			break;
		}
		case Stage::loan:
			lend();
			if (thread_attached()) {
				const long waited = session_command(ZSV_ThreadWaitTimeout, id_);
				if (waited != 0) {
					EXPECT_TRUE(faulty);
					EXPECT_EQ(waited, -1);
					EXPECT_TRUE(logged_error("Could not allocate kernel snapshot request."));
				}
			} else {
				// The client's answer to a thread that never attached.
				EXPECT_TRUE(faulty) << "the lent thread returned without attaching";
				EXPECT_TRUE(logged_some_error());
				EXPECT_EQ(session_command(ZSV_NoThreadShutdown, id_), -1);
				EXPECT_EQ(session(id_), nullptr);
			}
			break;
		case Stage::copy_out: {
			BlockIO writes(origin_, KAPI_REQ_OP_WRITE, kBlocks);
			for (unsigned long long blk = 0; blk < kBlocks; blk++)
				writes.fill(blk, written_block(blk));
			const std::vector<kapi_blk_status_t> statuses = arm_and(faulty, [&] { return writes.submit_all(); });
			for (unsigned long long blk = 0; blk < kBlocks; blk++) {
				EXPECT_EQ(statuses[blk], KAPI_BLK_STS_OK) << "origin write of block " << blk;
				std::vector<unsigned char> live(kBlock);
				sim::disk_raw_read(disk_, blk * kBlock, live.data(), kBlock);
				EXPECT_EQ(live, written_block(blk)) << "the origin holds what was written, block " << blk;
			}
			expect_image_or_invalidated("copy-out");
			break;
		}
		case Stage::snapshot_read:
		case Stage::snapshot_write: {
			const bool write = s == Stage::snapshot_write;
			sim::TaskScope scope(client_);
			file *f = nullptr;
			ASSERT_EQ(kapi_bdev_open_by_dev(KAPI_MKDEV(ZSV_CLONE_MAJOR, id_), &f), 0);
			{
				BlockIO io(kapi_file_bdev(f), write ? KAPI_REQ_OP_WRITE : KAPI_REQ_OP_READ, kSnapshotBlocks);
				if (write)
					for (unsigned long long blk = 0; blk < kSnapshotBlocks; blk++)
						io.fill(blk, filled(0x77));
				const std::vector<kapi_blk_status_t> statuses = arm_and(faulty, [&] { return io.submit_all(); });
				for (unsigned long long blk = 0; blk < kSnapshotBlocks; blk++) {
					if (statuses[blk] != KAPI_BLK_STS_OK) {
						EXPECT_TRUE(faulty) << "block " << blk;
						EXPECT_EQ(statuses[blk], KAPI_BLK_STS_IOERR);
					} else if (!write) {
						EXPECT_EQ(io.bytes(blk), original_block(blk)) << "a read that succeeds is right, block " << blk;
					}
				}
				if (write)
					expect_snapshot_writes(statuses);
			}
			kapi_bdev_fput(f);
			if (!write)
				expect_image_or_invalidated("snapshot reads");
			break;
		}
		case Stage::fetch: {
			std::vector<change_record_usr_v2> records(1024);
			change_recrod_request_v2 request{static_cast<int>(records.size()), 0, 0, records.data()};
			command(ZSV_UnblockChangeRecords, nullptr);
			const long got = arm_and(faulty, [&] { return command(ZSV_GetChangedRecordsV2, &request); });
			if (got < 0) {
				EXPECT_TRUE(faulty);
				EXPECT_TRUE(logged_error("Could not allocate cru."));
			} else {
				EXPECT_GT(got, 0) << "the copy-outs' writes were recorded";
			}
			break;
		}
		case Stage::stop: {
			const long r = arm_and(faulty, [&] { return stop(id_); });
			if (r == 0) {
				EXPECT_EQ(session(id_), nullptr);
				lent_.back()->thread->join();
				EXPECT_EQ(lent_.back()->result, 0);
			} else {
				EXPECT_TRUE(faulty);
				EXPECT_EQ(r, -1);
				EXPECT_TRUE(logged_error("Could not allocate kernel snapshot request."));
				expect_image_or_invalidated("failed stop");
			}
			break;
		}
		case Stage::unload:
			EXPECT_EQ(arm_and(faulty, [&] { return command(ZSV_Unload, nullptr); }), 0);
			EXPECT_EQ(session(id_), nullptr);
			break;
		}
	}

	// Each block written to the snapshot reads back as written, or as before if its write failed.
	void expect_snapshot_writes(const std::vector<kapi_blk_status_t> &statuses)
	{
		const bool valid = session_valid();
		for (unsigned long long blk = 0; blk < kSnapshotBlocks; blk++) {
			std::vector<unsigned char> bytes(kBlock);
			const kapi_blk_status_t status = read_snapshot_into(id_, blk * kSectorsPerBlock, bytes);
			if (!valid) {
				EXPECT_EQ(status, KAPI_BLK_STS_IOERR) << "block " << blk;
			} else if (statuses[blk] == KAPI_BLK_STS_OK) {
				EXPECT_EQ(bytes, filled(0x77)) << "block " << blk;
			} else {
				EXPECT_TRUE(bytes == filled(0x77) || bytes == original_block(blk)) << "block " << blk;
			}
		}
	}

	// Runs the stage once without a fault and counts the allocations it makes.
	unsigned long count_stage_allocations(Stage s)
	{
		prepare(s);
		const unsigned long before = sim::allocation_count();
		run_stage(s, false);
		return arms_itself(s) ? action_allocations_ : sim::allocation_count() - before;
	}

	// Stages that arm their fault themselves, around the one call the stage is about.
	static bool arms_itself(Stage s) { return s != Stage::start && s != Stage::loan; }

	gendisk *disk_ = nullptr;
	block_device *origin_ = nullptr;
	int id_ = 0;
	unsigned long armed_nth_ = 0;
	unsigned long action_allocations_ = 0;
	std::vector<std::unique_ptr<std::atomic<bool>>> lent_returned_;
};

TEST_P(AllocationSweep, EachAllocationFailingOnceEndsInTheStagesErrorAndLeavesNothing)
{
	const Stage s = GetParam();
	unsigned long sites = 0;
	{
		Watchdog watchdog(std::string(stage_name(s)) + " without a fault");
		sites = count_stage_allocations(s);
	}
	if (sites == 0) {
		// Unload needs no memory at all: it succeeds with every allocation failing.
		ASSERT_EQ(s, Stage::unload) << "the stage allocates";
		reboot();
		prepare(s);
		sim::fail_allocations(sim::AllocKind::any, true);
		const long unloaded = command(ZSV_Unload, nullptr);
		sim::fail_allocations(sim::AllocKind::any, false);
		EXPECT_EQ(unloaded, 0);
		EXPECT_EQ(session(id_), nullptr);
		return;
	}
	std::printf("%s: %lu allocations swept\n", stage_name(s), sites);
	std::fflush(stdout);
	for (unsigned long nth = 1; nth <= sites && !HasFatalFailure(); nth++) {
		SCOPED_TRACE(std::string(stage_name(s)) + ": allocation " + std::to_string(nth) + " fails");
		Watchdog watchdog(std::string(stage_name(s)) + " with allocation " + std::to_string(nth) + " failing");
		reboot();
		prepare(s);
		if (HasFatalFailure())
			return;
		armed_nth_ = nth;
		if (!arms_itself(s))
			sim::fail_nth_allocation(nth);
		run_stage(s, true);
		sim::fail_nth_allocation(0);
		// A snapshot write changes the image on purpose; its stage checks it.
		if (s != Stage::snapshot_write)
			expect_image_or_invalidated("after the faulted stage");
	}
}

INSTANTIATE_TEST_SUITE_P(Stages, AllocationSweep,
			 ::testing::Values(Stage::start, Stage::loan, Stage::copy_out, Stage::snapshot_read,
					   Stage::snapshot_write, Stage::fetch, Stage::stop, Stage::unload),
			 [](const auto &info) { return std::string(stage_name(info.param)); });

} // namespace
} // namespace snaptest
