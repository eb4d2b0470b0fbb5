// snapshot_checks.cpp: one snapshot session in the guest, end to end through raw ioctls: start
// on a mounted origin with change tracking, lend a thread with a backing file and a buffer,
// overwrite a file on the origin, read the old contents back through the snapshot device,
// fetch the change records, stop. The caller mounts the origin (4 KiB blocks) at /mnt/origin
// holding /mnt/origin/data, and a file system for the backing file at /mnt/store, and names
// the origin in the environment: ZSV_ORIGIN (its device node), ZSV_FSTYPE and
// ZSV_SNAPSHOT_OPTIONS (how to mount the snapshot read-only without replaying a log).
// tests/vm/40-snapshot.sh runs it once per kind of origin. Built statically for the guest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sys/mount.h>
#include <thread>

#include "tests/vm/guest_session.h"

namespace {

// A setting from the environment; empty when unset.
std::string setting(const char *name)
{
	const char *value = std::getenv(name);
	return value ? value : "";
}

const std::string kOriginDevice = setting("ZSV_ORIGIN");
const std::string kFsType = setting("ZSV_FSTYPE");
const std::string kSnapshotOptions = setting("ZSV_SNAPSHOT_OPTIONS");
constexpr const char *kOriginFile = "/mnt/origin/data";
constexpr const char *kBackingName = "/mnt/store/snapshot";
constexpr const char *kSnapshotMount = "/mnt/snap";
constexpr unsigned long kBufferSize = 1 << 20;

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The session shared by the cases below, in the order they run: started once for the suite,
// stopped by the last case (or by the suite's teardown when a case failed before).
class SnapshotSession : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (kOriginDevice.empty() || kFsType.empty() || kSnapshotOptions.empty()) {
			setup_error_ = "ZSV_ORIGIN, ZSV_FSTYPE and ZSV_SNAPSHOT_OPTIONS must be set";
			return;
		}
		guest::ensure_control_node();
		fd_ = ::open(guest::kControlPath, O_RDWR);
		if (fd_ < 0) {
			setup_error_ = std::string("open control device: ") + std::strerror(errno);
			return;
		}
		original_ = read_file(kOriginFile);
		if (original_.empty()) {
			setup_error_ = std::string(kOriginFile) + " is missing or empty";
			return;
		}
		// virtio disks are multi-queue: their bios go on to blk_mq_submit_bio
		unsigned long submit = guest::kallsyms_address("blk_mq_submit_bio");
		guest::Reply set = guest::call(fd_, ZSV_SetDefaultRequestFnAbs, &submit);
		if (set.result != 0 && guest::ibt_enforced()) {
			skip_reason_ = "IBT is enforced: multi-queue disks cannot be snapshotted";
			return;
		}
		if (set.result != 0) {
			setup_error_ = "SetDefaultRequestFnAbs refused:\n" + guest::joined(set.log);
			return;
		}
		session_ = std::make_unique<guest::Session>(fd_);
		std::string error = session_->start(kOriginDevice, kBackingName, CTS | USER_SPACE_FILE);
		setup_error_ = error.empty() ? session_->lend_thread(kBufferSize) : error;
	}

	static void TearDownTestSuite()
	{
		session_.reset();
		if (fd_ >= 0)
			::close(fd_);
	}

	void SetUp() override
	{
		if (!skip_reason_.empty())
			GTEST_SKIP() << skip_reason_;
		ASSERT_TRUE(setup_error_.empty()) << setup_error_;
	}

	std::string session_string(unsigned long cmd)
	{
		get_string_request_ = std::make_unique<::get_string>();
		std::memset(get_string_request_.get(), 0, sizeof(::get_string));
		get_string_request_->id = session_->id();
		last_ = guest::call(fd_, cmd, get_string_request_.get());
		return std::string(get_string_request_->string,
				   strnlen(get_string_request_->string, sizeof(get_string_request_->string)));
	}

	static int fd_;
	static std::unique_ptr<guest::Session> session_;
	static std::string original_, setup_error_, skip_reason_;
	std::unique_ptr<::get_string> get_string_request_;
	guest::Reply last_ {};
};

int SnapshotSession::fd_ = -1;
std::unique_ptr<guest::Session> SnapshotSession::session_;
std::string SnapshotSession::original_, SnapshotSession::setup_error_, SnapshotSession::skip_reason_;

TEST_F(SnapshotSession, StartReportsTheSessionAndItsDevice)
{
	EXPECT_TRUE(session_->start_mode() & STARTED);
	struct stat st {};
	std::string device = session_->device();
	ASSERT_EQ(::stat(device.c_str(), &st), 0) << device;
	EXPECT_TRUE(S_ISBLK(st.st_mode));
	EXPECT_EQ(major(st.st_rdev), static_cast<unsigned>(ZSV_CLONE_MAJOR));
	EXPECT_EQ(minor(st.st_rdev), static_cast<unsigned>(session_->id()));
}

TEST_F(SnapshotSession, QueriesSeeTheSession)
{
	int count = -1;
	EXPECT_EQ(guest::call(fd_, ZSV_GetZVListCount, &count).result, 0);
	EXPECT_EQ(count, 1);

	auto request = guest::zeroed_request();
	request->major = static_cast<int>(major(session_->origin()));
	request->minor = static_cast<int>(minor(session_->origin()));
	EXPECT_EQ(guest::call(fd_, ZSV_GetZVDev, request.get()).result, 0);
	EXPECT_EQ(request->id, session_->id());

	EXPECT_EQ(session_string(ZSV_GetDevPath), kOriginDevice);
	EXPECT_EQ(last_.result, 0);
	EXPECT_EQ(session_string(ZSV_GetBackingFile), std::string(kBackingName) + ".cow_zsv" + std::to_string(session_->id()));
	EXPECT_EQ(last_.result, 0);
	EXPECT_EQ(session_string(ZSV_GetSessionError), "");
	EXPECT_EQ(last_.result, 0);
}

TEST_F(SnapshotSession, SnapshotKeepsTheContentsOfTheStart)
{
	// overwrite every byte of the file on the live origin, through to the disk
	std::string changed(original_.size(), '\0');
	for (size_t i = 0; i < changed.size(); i++)
		changed[i] = static_cast<char>(~original_[i]);
	int out = ::open(kOriginFile, O_WRONLY);
	ASSERT_GE(out, 0);
	ASSERT_EQ(::write(out, changed.data(), changed.size()), static_cast<ssize_t>(changed.size()));
	ASSERT_EQ(::fsync(out), 0);
	::close(out);
	::sync();
	ASSERT_EQ(read_file(kOriginFile), changed);

	// the snapshot device may be opened by its creator's task only: mount(2) on this thread
	std::string device = session_->device();
	::mkdir(kSnapshotMount, 0755);
	ASSERT_EQ(::mount(device.c_str(), kSnapshotMount, kFsType.c_str(), MS_RDONLY, kSnapshotOptions.c_str()), 0)
		<< std::strerror(errno);
	std::string snapshot = read_file(std::string(kSnapshotMount) + "/data");
	EXPECT_EQ(::umount(kSnapshotMount), 0) << std::strerror(errno);
	ASSERT_EQ(snapshot.size(), original_.size());
	EXPECT_TRUE(snapshot == original_) << "the snapshot's file differs from the file at the start";
}

TEST_F(SnapshotSession, WritesToTheOriginBecomeChangeRecords)
{
	change_record_usr_v2 record {};
	change_recrod_request_v2 request {};
	request.size = 1;
	request.cru = &record;
	guest::Reply fetched = guest::call(fd_, ZSV_GetChangedRecordsV2, &request);
	ASSERT_EQ(fetched.result, 1) << std::strerror(fetched.error) << "\n" << guest::joined(fetched.log);
	EXPECT_EQ(request.tracking, 1);
	EXPECT_EQ(record.major, major(session_->origin()));
	EXPECT_EQ(record.minor, minor(session_->origin()));
	EXPECT_GT(record.num_sectors, 0u);
}

TEST_F(SnapshotSession, StopEndsTheSessionAndReturnsTheLentThread)
{
	std::string device = session_->device();
	guest::Reply stopped = session_->stop();
	ASSERT_EQ(stopped.result, 0) << std::strerror(stopped.error) << "\n" << guest::joined(stopped.log);
	EXPECT_EQ(session_->io_thread_result(), 0);
	int count = -1;
	EXPECT_EQ(guest::call(fd_, ZSV_GetZVListCount, &count).result, 0);
	EXPECT_EQ(count, 0);
	struct stat st {};
	EXPECT_NE(::stat(device.c_str(), &st), 0) << device << " is still there";
}

} // namespace
