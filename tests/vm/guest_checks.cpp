// guest_checks.cpp: checks of the loaded zsvdriver module in the guest, through raw ioctls on
// the control device and the kernel log (/dev/kmsg), with no session started: the dispatcher,
// the capability check, the query commands, the two function-address commands and the
// change-record commands. Built statically for the guest's initramfs; run as root.
// A command that the dispatcher answers with "ioctl command not found." fails its check: only
// the checks of unknown codes expect that answer.
#include <gtest/gtest.h>

#include <future>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include "tests/vm/guest_support.h"

namespace {

using guest::contains;
using guest::joined;
using guest::KernelLog;
using guest::kNotFound;
using guest::Reply;

class ControlDevice : public ::testing::Test {
protected:
	static void SetUpTestSuite() { guest::ensure_control_node(); }

	void SetUp() override
	{
		fd_ = ::open(guest::kControlPath, O_RDWR);
		ASSERT_GE(fd_, 0) << guest::kControlPath << ": " << std::strerror(errno);
	}
	void TearDown() override
	{
		if (fd_ >= 0)
			::close(fd_);
	}

	// A command of the driver's on handle fd; one the dispatcher does not know fails the check.
	static Reply call_known(int fd, unsigned long cmd, void *arg)
	{
		Reply reply = guest::call(fd, cmd, arg);
		EXPECT_FALSE(reply.unknown()) << "the dispatcher does not know command 0x" << std::hex << cmd;
		return reply;
	}
	Reply call(unsigned long cmd, void *arg) { return call_known(fd_, cmd, arg); }

	int fd_ = -1;
};

// ---- Dispatch ----

struct UnknownCode {
	const char *name;
	unsigned long cmd;
};

class UnknownCommand : public ControlDevice, public ::testing::WithParamInterface<UnknownCode> {};

TEST_P(UnknownCommand, FailsWithEpermAndIsLogged)
{
	int scratch[4096] = {};
	Reply reply = guest::call(fd_, GetParam().cmd, scratch);
	EXPECT_EQ(reply.result, -1);
	EXPECT_EQ(reply.error, EPERM);
	EXPECT_TRUE(contains(reply.log, kNotFound)) << joined(reply.log);
}

INSTANTIATE_TEST_SUITE_P(
	Codes, UnknownCommand,
	::testing::Values(UnknownCode{"number24", ZSV_IOC(24, sizeof(int))}, UnknownCode{"number43", ZSV_IOC(43, sizeof(int))},
			  UnknownCode{"GetVersionWithSize32", ZSV_IOC(32, sizeof(struct version_info))},
			  UnknownCode{"GetZVListCountReadDirection", (ZSV_GetZVListCount & ~(3U << 30)) | (2U << 30)}),
	[](const ::testing::TestParamInfo<UnknownCode> &info) { return std::string(info.param.name); });

TEST_F(ControlDevice, GetVersionWritesAllFourNumbers)
{
	version_info version;
	std::memset(&version, 0xff, sizeof(version));
	Reply reply = call(ZSV_GetVersion, &version);
	ASSERT_EQ(reply.result, 0) << std::strerror(reply.error) << "\n" << joined(reply.log);
	EXPECT_EQ(version.major, 4u);
	EXPECT_EQ(version.minor, 6u);
	EXPECT_EQ(version.maint, 680u);
	EXPECT_EQ(version.build, 446u);
}

TEST_F(ControlDevice, RefusesCommandsWithoutSysAdminCapability)
{
	// The handle is opened by root; only the caller's capability differs.
	KernelLog log;
	pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (::setgid(1000) != 0 || ::setuid(1000) != 0)
			::_exit(2);
		version_info version {};
		int result = ::ioctl(fd_, ZSV_GetVersion, &version);
		::_exit(result == -1 && errno == EPERM && version.major == 0 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_TRUE(contains(log.read_new(), "zsv: ERROR: ioctl command 0x40082a20 refused: CAP_SYS_ADMIN required."));
	EXPECT_NE(WEXITSTATUS(status), 2) << "could not become uid 1000";
	EXPECT_EQ(WEXITSTATUS(status), 0) << "an unprivileged caller was not refused with EPERM";
}

TEST_F(ControlDevice, ReadWritePollAndMmapDoNothing)
{
	char buf[64] = "unchanged";
	EXPECT_EQ(::read(fd_, buf, sizeof(buf)), 0);
	EXPECT_STREQ(buf, "unchanged");
	EXPECT_EQ(::write(fd_, buf, sizeof(buf)), 0);
	struct pollfd p = {fd_, POLLIN | POLLOUT, 0};
	EXPECT_EQ(::poll(&p, 1, 0), 0);
	EXPECT_EQ(p.revents, 0);
	void *map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd_, 0);
	EXPECT_NE(map, MAP_FAILED) << std::strerror(errno);
	if (map != MAP_FAILED)
		::munmap(map, 4096);
}

// ---- Queries with no session ----

TEST_F(ControlDevice, GetZVListCountIsZero)
{
	int count = 12345;
	Reply reply = call(ZSV_GetZVListCount, &count);
	EXPECT_EQ(reply.result, 0);
	EXPECT_EQ(count, 0);
}

TEST_F(ControlDevice, GetZVListLeavesTheBufferAsSent)
{
	session_list lists[16], sent[16];
	std::memset(sent, 0xa5, sizeof(sent));
	std::memcpy(lists, sent, sizeof(lists));
	Reply reply = call(ZSV_GetZVList, lists);
	EXPECT_EQ(reply.result, 0);
	EXPECT_EQ(std::memcmp(lists, sent, sizeof(lists)), 0);
}

TEST_F(ControlDevice, GetZVList2ZeroesEveryEntry)
{
	session_list lists[3];
	std::memset(lists, 0xa5, sizeof(lists));
	session_list_request request {};
	request.size = 3;
	request.sl = lists;
	Reply reply = call(ZSV_GetZVList2, &request);
	EXPECT_EQ(reply.result, 0);
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(lists);
	for (size_t i = 0; i < sizeof(lists); i++)
		ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST_F(ControlDevice, GetZVDevFindsNoSession)
{
	struct stat st {};
	ASSERT_EQ(::stat("/dev/vda", &st), 0);
	std::vector<unsigned char> raw(sizeof(snap_shot_request), 0);
	snap_shot_request *request = reinterpret_cast<snap_shot_request *>(raw.data());
	request->id = 77;
	request->major = static_cast<int>(major(st.st_rdev));
	request->minor = static_cast<int>(minor(st.st_rdev));
	Reply reply = call(ZSV_GetZVDev, request);
	EXPECT_EQ(reply.result, -1);
	EXPECT_EQ(reply.error, EPERM);
	EXPECT_EQ(request->id, 77);
}

// 30-control-ioctls.sh loads null_blk with one zoned disk: its zone resets and appends could
// not be preserved, so a start on it is refused, with the reason, before anything else.
TEST_F(ControlDevice, AStartOnAZonedDiskIsRefused)
{
	struct stat st {};
	ASSERT_EQ(::stat("/dev/nullb0", &st), 0) << std::strerror(errno);
	snap_shot_request request {};
	request.major = static_cast<int>(major(st.st_rdev));
	request.minor = static_cast<int>(minor(st.st_rdev));
	request.mode = CTS | USER_SPACE_FILE;
	std::snprintf(request.device_name, sizeof request.device_name, "nullb0");
	std::snprintf(request.device_path, sizeof request.device_path, "/dev/nullb0");
	std::snprintf(request.backing_file, sizeof request.backing_file, "/tmp/nullb0.cow");
	Reply reply = call(ZSV_StartZV2, &request);
	EXPECT_EQ(reply.result, -1);
	const std::string refusal = "zsv: ERROR: device (" + std::to_string(request.major) + "," +
				    std::to_string(request.minor) + ") is a zoned device, which cannot be snapshotted.";
	EXPECT_TRUE(contains(reply.log, refusal)) << joined(reply.log);
}

struct StringCommand {
	const char *name;
	unsigned long cmd;
};

class NoSessionString : public ControlDevice, public ::testing::WithParamInterface<StringCommand> {};

TEST_P(NoSessionString, FailsAndReturnsTheRecordAsSent)
{
	get_string request, sent;
	std::memset(&sent, 'x', sizeof(sent));
	sent.id = 1;
	request = sent;
	Reply reply = call(GetParam().cmd, &request);
	EXPECT_EQ(reply.result, -1);
	EXPECT_EQ(reply.error, EPERM);
	EXPECT_EQ(std::memcmp(&request, &sent, sizeof(sent)), 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, NoSessionString,
			 ::testing::Values(StringCommand{"GetDevPath", ZSV_GetDevPath},
					   StringCommand{"GetBackingFile", ZSV_GetBackingFile}),
			 [](const ::testing::TestParamInfo<StringCommand> &info) { return std::string(info.param.name); });

TEST_F(ControlDevice, GetSessionErrorWithoutSessionSaysNoError)
{
	get_string request;
	std::memset(&request, 'x', sizeof(request));
	request.id = 1;
	Reply reply = call(ZSV_GetSessionError, &request);
	EXPECT_EQ(reply.result, 0);
	char expected[sizeof(request.string)] = "NO ERROR";
	EXPECT_EQ(std::memcmp(request.string, expected, sizeof(expected)), 0)
		<< "string: " << std::string(request.string, strnlen(request.string, sizeof(request.string)));
}

// ---- Kernel function addresses ----

struct AddressCase {
	const char *name;
	const char *symbol; // nullptr: the address 0
	unsigned long offset;
	int expected;       // the command's result; -22 arrives as errno EINVAL
	const char *logged; // the line the driver logs
};

class DefaultRequestFn : public ControlDevice, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(DefaultRequestFn, AcceptsOnlyTheStartOfBlkMqSubmitBio)
{
	const AddressCase &c = GetParam();
	unsigned long address = 0;
	if (c.symbol) {
		address = guest::kallsyms_address(c.symbol);
		ASSERT_NE(address, 0u) << c.symbol << " not in /proc/kallsyms (kptr_restrict?)";
		address += c.offset;
	}
	int expected = c.expected;
	std::string logged = c.logged;
	if (expected == 0 && guest::ibt_enforced()) {
		expected = -22;
		logged.clear(); // the refusal's wording under IBT is the driver's own
	}
	Reply reply = call(ZSV_SetDefaultRequestFnAbs, &address);
	if (expected == 0) {
		EXPECT_EQ(reply.result, 0) << std::strerror(reply.error) << "\n" << joined(reply.log);
	} else {
		EXPECT_EQ(reply.result, -1);
		EXPECT_EQ(reply.error, -expected);
	}
	if (!logged.empty()) {
		EXPECT_TRUE(contains(reply.log, logged)) << "wanted: " << logged << "\ngot:\n" << joined(reply.log);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Addresses, DefaultRequestFn,
	::testing::Values(
		AddressCase{"StartOfBlkMqSubmitBio", "blk_mq_submit_bio", 0, 0, "zsv: INFO: setting default request function"},
		AddressCase{"Zero", nullptr, 0, -22, "zsv: ERROR: invalid default request function address"},
		AddressCase{"AnotherFunction", "submit_bio_noacct", 0, -22,
			    "zsv: ERROR: invalid default request fn (submit_bio_noacct) instead of (blk_mq_submit_bio)"},
		AddressCase{"InsideBlkMqSubmitBio", "blk_mq_submit_bio", 4, -22,
			    "zsv: ERROR: invalid default request fn (blk_mq_submit_bio) instead of (blk_mq_submit_bio)"}),
	[](const ::testing::TestParamInfo<AddressCase> &info) { return std::string(info.param.name); });

// ---- Change records with no tracked device ----

struct Fetch {
	Reply reply;
	change_recrod_request_v2 request;
	std::vector<change_record_usr_v2> records;
};

class ChangeRecords : public ControlDevice {
protected:
	// GetChangedRecordsV2 for up to size records on handle fd.
	static Fetch fetch(int fd, int size)
	{
		Fetch f;
		f.records.assign(size > 0 ? size : 1, change_record_usr_v2 {});
		std::memset(f.records.data(), 0xa5, f.records.size() * sizeof(change_record_usr_v2));
		f.request = change_recrod_request_v2 {};
		f.request.size = size;
		f.request.tracking = -1;
		f.request.inqueue = -1;
		f.request.cru = f.records.data();
		f.reply = call_known(fd, ZSV_GetChangedRecordsV2, &f.request);
		return f;
	}

	Reply unblock()
	{
		int unused = 0;
		return call(ZSV_UnblockChangeRecords, &unused);
	}

	// The state letter of thread tid ('S' while it sleeps in the kernel).
	static char thread_state(pid_t tid)
	{
		std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
		std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
		size_t close = all.rfind(')');
		return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
	}
};

TEST_F(ChangeRecords, FetchOfZeroRecordsReturnsAtOnce)
{
	Fetch f = fetch(fd_, 0);
	EXPECT_EQ(f.reply.result, 0);
	EXPECT_EQ(f.request.size, 0);
	EXPECT_EQ(f.request.tracking, 1);
	EXPECT_EQ(f.request.inqueue, 0);
}

TEST_F(ChangeRecords, UnblockWithoutWaiterLetsTheNextFetchReturn)
{
	Reply unblocked = unblock();
	ASSERT_EQ(unblocked.result, 0);
	Fetch f = fetch(fd_, 4);
	EXPECT_EQ(f.reply.result, 0);
	EXPECT_EQ(f.request.inqueue, 0);
	for (const change_record_usr_v2 &r : f.records)
		EXPECT_TRUE(r.major == 0 && r.minor == 0 && r.start_sector == 0 && r.num_sectors == 0);
}

TEST_F(ChangeRecords, UnblockWakesASleepingFetch)
{
	// The last close of the test before's handle flushed the queue, which unblocks the next
	// fetch: a fetch of nothing takes that, so that the waiter's fetch sleeps.
	fetch(fd_, 0);
	std::promise<pid_t> waiter_tid;
	int fd = fd_;
	std::future<Fetch> waiter = std::async(std::launch::async, [fd, &waiter_tid] {
		waiter_tid.set_value(::gettid());
		return fetch(fd, 4);
	});
	pid_t tid = waiter_tid.get_future().get();
	// Let the fetch reach its sleep; an unblock given earlier would be kept for it anyway.
	for (int i = 0; i < 1000 && thread_state(tid) != 'S'; i++)
		::usleep(1000);
	Reply unblocked = unblock();
	ASSERT_EQ(unblocked.result, 0);
	ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready)
		<< "the fetch did not wake up";
	Fetch f = waiter.get();
	EXPECT_EQ(f.reply.result, 0);
	EXPECT_EQ(f.request.inqueue, 0);
}

TEST_F(ChangeRecords, ErrorCtsWithoutTrackedDevicesKeepsTrackingIntact)
{
	int unused = 0;
	Reply reply = call(ZSV_ErrorCTS, &unused);
	EXPECT_EQ(reply.result, 0);
	Fetch f = fetch(fd_, 0);
	EXPECT_EQ(f.reply.result, 0);
	EXPECT_EQ(f.request.tracking, 1);
}

} // namespace
