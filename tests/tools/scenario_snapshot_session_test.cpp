// scenario_snapshot_session_test.cpp: the session runner against the whole driver: a
// start that registers what the disk needs, a thread lent from the client's own process,
// a snapshot that keeps the old contents while the origin is overwritten, the image copy
// read from it, and the stop that hands the thread back.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "client_in_sim.h"
#include "tools/zsvctl/image_copy.h"
#include "tools/zsvctl/sha256.h"

namespace zsv {
namespace {

constexpr kapi_sector_t kPartitionSectors = 4096; // 2 MiB
// Registered, never called: the sessions given it do no I/O.
constexpr unsigned long kIoprioAddress = 0x7f0000002000UL;

// The sim's own multi-queue entry, which its symbol table lists as blk_mq_submit_bio.
unsigned long submit_address() { return reinterpret_cast<unsigned long>(&sim::blk_mq_submit_bio); }

std::string text_symbol(unsigned long address, const char *name)
{
	char line[128];
	std::snprintf(line, sizeof line, "%016lx T %s\n", address, name);
	return line;
}

std::vector<std::byte> pattern(std::size_t len, unsigned seed)
{
	std::vector<std::byte> bytes(len);
	for (std::size_t i = 0; i < len; i++)
		bytes[i] = std::byte(static_cast<unsigned char>((i / 512 * 31 + i * 7 + seed) & 0xff));
	return bytes;
}

// The sim's test I/O moves at most this much in one bio.
constexpr std::size_t kIoPiece = 64 * 1024;

kapi_blk_status_t write_volume(block_device *bdev, const std::vector<std::byte> &bytes)
{
	for (std::size_t at = 0; at < bytes.size(); at += kIoPiece)
		if (kapi_blk_status_t status = sim::bdev_write(bdev, at / 512, bytes.data() + at, kIoPiece))
			return status;
	return KAPI_BLK_STS_OK;
}

// The snapshot device read from the client's process, as a backup reads /dev/zsvN.
class SimSnapshotSource final : public ByteSource {
public:
	SimSnapshotSource(sim::Task *client, int id, std::uint64_t size) : client_(client), id_(id), size_(size) {}
	std::uint64_t size() const override { return size_; }
	Result<void> read(std::uint64_t offset, std::span<std::byte> bytes) override
	{
		sim::TaskScope as_client(client_);
		file *f = nullptr;
		if (long err = kapi_bdev_open_by_dev(KAPI_MKDEV(ZSV_CLONE_MAJOR, id_), &f); err)
			return ClientError{"open zsv" + std::to_string(id_), static_cast<int>(-err), {}};
		kapi_blk_status_t status = KAPI_BLK_STS_OK;
		for (std::size_t at = 0; at < bytes.size() && status == KAPI_BLK_STS_OK; at += kIoPiece)
			status = sim::bdev_read(kapi_file_bdev(f), (offset + at) / 512, bytes.data() + at,
						std::min(kIoPiece, bytes.size() - at));
		kapi_bdev_fput(f);
		if (status != KAPI_BLK_STS_OK)
			return ClientError{"read zsv" + std::to_string(id_), 5, {}};
		return {};
	}

private:
	sim::Task *client_;
	int id_;
	std::uint64_t size_;
};

class SessionRunner : public ClientInSim {
protected:
	SessionRunner() : ClientInSim("zsvctl") {}

	void SetUp() override
	{
		ClientInSim::SetUp();
		if (HasFatalFailure())
			return;
		sim::add_symbol({"__get_task_ioprio", kIoprioAddress, 0x100, false});
		backing_ = sim::create_file(sim::FileShape::read_write, true, client_task_);
	}

	// The volume holds original_ from before its file system is mounted.
	void make_volume(sim::DiskKind kind)
	{
		original_ = pattern(kPartitionSectors * 512, 3);
		ClientInSim::make_volume(
			{.name = "vdb", .major = 252, .sectors = 8192, .kind = kind, .partitions = {{2048, kPartitionSectors}}},
			[this] { ASSERT_EQ(write_volume(partition_, original_), KAPI_BLK_STS_OK); });
	}

	SessionPlan plan(bool multi_queue, const std::string &symbols)
	{
		SessionPlan p = tracked_plan(backing_.fd);
		p.multi_queue = multi_queue;
		p.kernel_symbols = symbols;
		p.make_snapshot_node = [this](int id) -> Result<void> {
			nodes_made_.push_back(id);
			return {};
		};
		return p;
	}

	// A table as Debian's 7.3 kernel shows it: blk_mq_submit_bio, no __get_task_ioprio.
	static std::string debian_symbols()
	{
		return text_symbol(0xffffffff81000000UL, "_text") + text_symbol(submit_address(), "blk_mq_submit_bio");
	}

	sim::NewFile backing_{};
	std::vector<std::byte> original_;
	std::vector<int> nodes_made_;
};

TEST_F(SessionRunner, TheImageIsTheVolumeAtTheSnapshotWhileTheVolumeIsOverwritten)
{
	make_volume(sim::DiskKind::multi_queue);
	sim::TaskScope as_client(client_task_);
	Result<std::unique_ptr<SnapshotSession>> started =
		SnapshotSession::start(*client_, plan(true, debian_symbols()), same_process_threads());
	ASSERT_TRUE(started.ok()) << started.error().message();
	SnapshotSession &session = *started.value();
	EXPECT_EQ(session.id(), 1);
	EXPECT_EQ(session.block_size(), kBlock);
	EXPECT_EQ(nodes_made_, std::vector<int>{1});
	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: setting default request function"));

	// Half the volume overwritten after the snapshot: the copy-outs go to the lent thread.
	const std::vector<std::byte> newer = pattern(original_.size() / 2, 99);
	ASSERT_EQ(write_volume(partition_, newer), KAPI_BLK_STS_OK);

	SimSnapshotSource source(client_task_, session.id(), original_.size());
	char image_name[] = "/tmp/zsv-image-XXXXXX";
	const int image_fd = ::mkstemp(image_name);
	ASSERT_GE(image_fd, 0);
	::unlink(image_name);
	std::ostringstream quiet;
	Progress progress(quiet, false, source.size(), steady_seconds);
	Result<CopySummary> copied = copy_image(source, image_fd, progress);
	ASSERT_TRUE(copied.ok()) << copied.error().message();
	std::vector<std::byte> image(original_.size());
	ASSERT_EQ(::pread(image_fd, image.data(), image.size(), 0), static_cast<ssize_t>(image.size()));
	::close(image_fd);
	EXPECT_TRUE(image == original_) << "the image must hold the volume as it was at the snapshot";
	Sha256 expected;
	expected.update(original_);
	EXPECT_EQ(copied.value().sha256, expected.hex_digest());

	Result<void> stopped = session.stop();
	EXPECT_TRUE(stopped.ok()) << stopped.error().message();
	EXPECT_EQ(client_->get_session_count().value(), 0);
}

TEST_F(SessionRunner, WhatTheKernelMustShowDecidesTheStart)
{
	struct Case {
		const char *name;
		bool multi_queue;
		std::string symbols;
		const char *error;  // empty: the session starts
		const char *logged; // an information line the registration leaves, if any
	};
	const std::string submit = text_symbol(submit_address(), "blk_mq_submit_bio");
	const std::string ioprio = text_symbol(kIoprioAddress, "__get_task_ioprio");
	const std::string hidden = text_symbol(0, "blk_mq_submit_bio") + text_symbol(0, "__get_task_ioprio");
	const char *missing = "find blk_mq_submit_bio failed: error 2 (No such file or directory): the kernel symbol "
			      "table does not show it (run as root; is kptr_restrict 2?)";
	const Case cases[] = {
		{"multi-queue without blk_mq_submit_bio", true, ioprio, missing, ""},
		{"multi-queue with hidden addresses", true, hidden, missing, ""},
		{"multi-queue without __get_task_ioprio", true, submit, "", "setting default request function"},
		{"multi-queue with both", true, submit + ioprio, "", "setting get_task_ioprio function"},
		{"bio-based needs neither", false, "", "", ""},
	};
	make_volume(sim::DiskKind::multi_queue);
	sim::TaskScope as_client(client_task_);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Result<std::unique_ptr<SnapshotSession>> started =
			SnapshotSession::start(*client_, plan(c.multi_queue, c.symbols), same_process_threads());
		if (*c.error) {
			ASSERT_FALSE(started.ok());
			EXPECT_EQ(started.error().message(), c.error);
			EXPECT_EQ(client_->get_session_count().value(), 0) << "no session may start";
			continue;
		}
		ASSERT_TRUE(started.ok()) << started.error().message();
		if (*c.logged) {
			EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, std::string("zsv: INFO: ") + c.logged));
		}
		EXPECT_TRUE(started.value()->stop().ok());
		sim::clear_log();
	}
}

TEST_F(SessionRunner, AThreadThatCannotServeLeavesNoSessionBehind)
{
	make_volume(sim::DiskKind::bio_based);
	sim::TaskScope as_client(client_task_);
	SessionPlan p = plan(false, "");
	p.backing_fd = 999; // no such descriptor in the client's process
	Result<std::unique_ptr<SnapshotSession>> started = SnapshotSession::start(*client_, p, same_process_threads());
	ASSERT_TRUE(started.ok()) << started.error().message();
	// The driver takes the thread and marks the session in error; the runner still stops it.
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: Disabling ZSV session (1) due to file error."));
	EXPECT_EQ(client_->get_session_error(1).value(), "FILE ERROR");
	started.value().reset();
	EXPECT_EQ(client_->get_session_count().value(), 0);
}

} // namespace
} // namespace zsv
