// control_device_test.cpp: the control device as a client sees it: dispatch of the command
// codes, the privilege every command needs, the query commands over hand-listed sessions,
// the two kernel-function addresses, and the work of the last close.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/module_state.h"
#include "driver/zsvdriver.h"
#include "registry_fixture.h"

namespace {

// Drives the driver's control device through simulated ioctl calls and compares the return code,
// the caller's buffer, the log and the driver's globals. The fixture loads the module, opens the
// device and builds a disk with two partitions; tests then list sessions by hand instead of taking
// snapshots. Buffers are mostly prefilled with a pattern, so that bytes the driver wrote can be
// told from bytes it left alone. TearDown depends on its order: sessions, control file, module,
// disks, and last the count of leftover objects.
template <typename T> unsigned long addr_of(T *p) { return reinterpret_cast<unsigned long>(p); }

class IoctlTest : public ::testing::Test, public registry::Built {
protected:
	void SetUp() override
	{
		EXPECT_EQ(sim::reset(), "");
		ASSERT_EQ(sim::load_module(), 0);
		control_ = sim::open_control();
		ASSERT_NE(control_, nullptr);
		disk_ = make_disk(8, 0, {{2048, 2048}, {4096, 2048}});
		// Drops what loading and opening logged, since tests count lines or expect an empty log.
		sim::clear_log();
	}

	void TearDown() override
	{
		release(); // before the unload, which would stop listed sessions
		// The last-close test closes the file itself and sets control_ to null, so it must not be
		// closed again here.
		if (control_)
			sim::close(control_);
		EXPECT_EQ(sim::unload_module(), 0);
		destroy_disks();
		EXPECT_EQ(sim::live_objects().total(), 0u);
	}

	long ioctl(unsigned cmd, unsigned long arg) { return sim::ioctl(control_, cmd, arg); }

	// The session's strings and timing, distinct per id.
	cow_session *add_described_session(int partno, int id, int mode = USER_SPACE_FILE)
	{
		cow_session *cs = add_session(sim::disk_bdev(disk_, partno), id, mode);
		std::snprintf(cs->other_info->device_path, sizeof(cs->other_info->device_path), "/dev/sda%d", partno);
		std::snprintf(cs->other_info->backing_file, sizeof(cs->other_info->backing_file), "/var/snap%d.cow_zsv%d",
			      id, id);
		// Id 5 gets time 1005, and the four freeze times are 1 to 4, so a reply that mixes up
		// sessions or fields is caught.
		cs->snap_info->snap_time = 1000u + static_cast<unsigned>(id);
		cs->snap_info->sec_get_freez = 1;
		cs->snap_info->nsec_get_freez = 2;
		cs->snap_info->sec_froze = 3;
		cs->snap_info->nsec_froze = 4;
		return cs;
	}

	get_string string_request(int id, char fill)
	{
		get_string request;
		std::memset(&request, fill, sizeof(request));
		// Set after the fill, which would otherwise overwrite it.
		request.id = id;
		return request;
	}

	sim::ControlFile *control_ = nullptr;
	gendisk *disk_ = nullptr;
};

TEST_F(IoctlTest, VersionWrites32BytesAlthoughItsCodeSays8)
{
	// Five words are 40 bytes: the 32-byte record and one guard word, which must keep its 0xff
	// bytes.
	unsigned long long words[5];
	std::memset(words, 0xff, sizeof(words));
	EXPECT_EQ(ioctl(ZSV_GetVersion, addr_of(words)), 0);
	EXPECT_EQ(words[0], 4u);
	EXPECT_EQ(words[1], 6u);
	EXPECT_EQ(words[2], 680u);
	EXPECT_EQ(words[3], 446u);
	EXPECT_EQ(words[4], ~0ull); // nothing past the record
	EXPECT_EQ(ioctl(ZSV_GetVersion, sim::bad_user_address()), -1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: Could not copy version info to user space."));
}

TEST_F(IoctlTest, CodesOutsideTheTableAreNotFound)
{
	// The whole code must match, not just the command number. ZSV_GetVersion is 0x40082a20:
	// direction 1 in the top two bits, size 8, type 0x2a, number 0x20 (32). ZSV_IOC(32, 16)
	// changes only the size, giving 0x40102a20; the last two variants give 0x80082a20 and
	// 0x00082a20.
	const unsigned codes[] = {
		ZSV_IOC(24, sizeof(snap_shot_request)), ZSV_IOC(43, 8), ZSV_IOC(32, 16), // other number or size
		(ZSV_GetVersion & ~(3u << 30)) | (2u << 30),                              // read direction
		ZSV_GetVersion & ~(3u << 30),                                             // no direction
		0u,
	};
	for (unsigned code : codes) {
		sim::clear_log();
		// Large enough for the full 32-byte version record, so a code wrongly dispatched to that
		// command fails the check below (it would store 4) without overrunning the stack.
		unsigned long long version[4] = {};
		EXPECT_EQ(ioctl(code, addr_of(version)), -1) << std::hex << code;
		EXPECT_EQ(version[0], 0u);
		ASSERT_EQ(sim::log_lines().size(), 1u);
		EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: ioctl command not found."));
	}
}

TEST_F(IoctlTest, EveryCommandNeedsSysAdmin)
{
	sim::Task *user = sim::task_create("backup");
	user->cap_sys_admin = false;
	// The device was opened in SetUp by another task, so the refusals show that the privilege is
	// checked on the caller of each command, not on the opener. The scope ends with the test body,
	// before TearDown closes and unloads.
	sim::TaskScope scope(user);
	struct Case {
		unsigned code;
		std::string line;
	} cases[] = {
		{ZSV_GetVersion, "zsv: ERROR: ioctl command 0x40082a20 refused: CAP_SYS_ADMIN required."},
		{ZSV_SetDefaultRequestFnAbs, "zsv: ERROR: ioctl command 0x40082a2c refused: CAP_SYS_ADMIN required."},
		{ZSV_Unload, "zsv: ERROR: ioctl command 0x40042a23 refused: CAP_SYS_ADMIN required."},
		{ZSV_IOC(24, 8), "zsv: ERROR: ioctl command 0x40082a18 refused: CAP_SYS_ADMIN required."},
	};
	for (const Case &c : cases) {
		sim::clear_log();
		unsigned long long buffer[4] = {};
		EXPECT_EQ(ioctl(c.code, addr_of(buffer)), -1);
		EXPECT_EQ(buffer[0], 0u);
		// A single line means the refused command stopped at the privilege check and logged
		// nothing further.
		ASSERT_EQ(sim::log_lines().size(), 1u);
		EXPECT_EQ(sim::log_lines()[0].text, c.line);
		EXPECT_EQ(sim::log_lines()[0].level, KAPI_LOG_ERR);
	}
	EXPECT_EQ(shutdown_requested, 0); // the refused unload did nothing
}

TEST_F(IoctlTest, QueriesWithNoSessions)
{
	// Starts at -1 so that a written 0 differs from a reply that never came.
	int count = -1;
	EXPECT_EQ(ioctl(ZSV_GetZVListCount, addr_of(&count)), 0);
	EXPECT_EQ(count, 0);

	std::vector<unsigned char> list(16 * sizeof(session_list), 0xa5);
	EXPECT_EQ(ioctl(ZSV_GetZVList, addr_of(list.data())), 0);
	// With no sessions, version 1 hands the client's 16 records back unchanged, whereas version 2
	// below zeroes every record asked for.
	EXPECT_EQ(list, std::vector<unsigned char>(16 * sizeof(session_list), 0xa5));

	std::vector<unsigned char> entries(3 * sizeof(session_list), 0xa5);
	session_list_request request{3, reinterpret_cast<session_list *>(entries.data())};
	EXPECT_EQ(ioctl(ZSV_GetZVList2, addr_of(&request)), 0);
	EXPECT_EQ(entries, std::vector<unsigned char>(3 * sizeof(session_list), 0));

	snap_shot_request dev{};
	// A failed lookup must not touch the id, so it starts with a value to recognise.
	dev.id = 77;
	dev.major = 8;
	dev.minor = 1;
	EXPECT_EQ(ioctl(ZSV_GetZVDev, addr_of(&dev)), -1);
	EXPECT_EQ(dev.id, 77);

	for (unsigned code : {ZSV_GetDevPath, ZSV_GetBackingFile}) {
		get_string s = string_request(1, 'q');
		get_string sent = s;
		EXPECT_EQ(ioctl(code, addr_of(&s)), -1);
		EXPECT_EQ(std::memcmp(&s, &sent, sizeof(s)), 0);
	}
	// Unlike the two path queries, asking for the error of an unknown session succeeds.
	get_string error = string_request(1, 'q');
	EXPECT_EQ(ioctl(ZSV_GetSessionError, addr_of(&error)), 0);
	EXPECT_STREQ(error.string, "NO ERROR");
	// "NO ERROR" is 8 characters, so this checks the terminator and everything after it: no byte
	// of the 'q' fill may remain.
	EXPECT_EQ(std::string(error.string + 8, sizeof(error.string) - 8), std::string(sizeof(error.string) - 8, '\0'));
	EXPECT_TRUE(sim::log_lines().empty());
}

TEST_F(IoctlTest, ListsReportTheSessionsOldestFirst)
{
	// The ids 5, 2, 9 and the partitions 1, 2, 0 are both unsorted, so only the order of adding
	// can produce the expected list.
	add_described_session(1, 5, USER_SPACE_FILE | CTS);
	add_described_session(2, 2);
	cow_session *third = add_described_session(0, 9);
	// A failed session stays in the list and is reported with error 1.
	invalidate_session(third, "FILE IO ERROR");

	int count = 0;
	EXPECT_EQ(ioctl(ZSV_GetZVListCount, addr_of(&count)), 0);
	EXPECT_EQ(count, 3);

	session_list v1[16];
	std::memset(v1, 0x11, sizeof(v1));
	EXPECT_EQ(ioctl(ZSV_GetZVList, addr_of(v1)), 0);
	struct Want {
		int id, mode, error;
	} want[] = {{5, USER_SPACE_FILE | CTS, 0}, {2, USER_SPACE_FILE, 0}, {9, USER_SPACE_FILE, 1}};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(v1[i].id, want[i].id);
		EXPECT_EQ(v1[i].mode, want[i].mode);
		EXPECT_EQ(v1[i].error, want[i].error);
		EXPECT_EQ(v1[i].time, 1000u + static_cast<unsigned>(want[i].id));
		EXPECT_EQ(v1[i].block_size, 4096u);
		EXPECT_EQ(v1[i].sec_get_freez, 1u);
		EXPECT_EQ(v1[i].nsec_get_freez, 2u);
		EXPECT_EQ(v1[i].sec_froze, 3u);
		EXPECT_EQ(v1[i].nsec_froze, 4u);
		EXPECT_EQ(v1[i].changed_blocks, 0x1111111111111111ull); // the client's value stays
	}
	// The fourth record still holds the 0x11 fill: only as many records as there are sessions are
	// changed.
	EXPECT_EQ(v1[3].id, 0x11111111);

	// Version 2 with room for two: exactly the two oldest, nothing written past them.
	session_list v2[3];
	std::memset(v2, 0x22, sizeof(v2));
	session_list_request request{2, v2};
	EXPECT_EQ(ioctl(ZSV_GetZVList2, addr_of(&request)), 0);
	EXPECT_EQ(v2[0].id, 5);
	EXPECT_EQ(v2[1].id, 2);
	// Version 2 reports 0 here, where version 1 kept the client's bytes.
	EXPECT_EQ(v2[0].changed_blocks, 0u);
	EXPECT_EQ(v2[2].id, 0x22222222);

	// Room for no records is a valid request, and its null pointer does not make it fail.
	session_list_request none{0, nullptr};
	EXPECT_EQ(ioctl(ZSV_GetZVList2, addr_of(&none)), 0);
}

TEST_F(IoctlTest, VersionOneListsAtMostSixteen)
{
	for (int id = 1; id <= 17; id++)
		add_described_session(1, id);
	session_list v1[17];
	std::memset(v1, 0, sizeof(v1));
	v1[16].id = -5; // past the 16 the command reads and writes
	EXPECT_EQ(ioctl(ZSV_GetZVList, addr_of(v1)), 0);
	// The sixteen oldest are listed and session 17 is left out, with the command still returning
	// 0.
	EXPECT_EQ(v1[15].id, 16);
	EXPECT_EQ(v1[16].id, -5);
}

TEST_F(IoctlTest, ListCommandFailures)
{
	struct Case {
		unsigned code;
		session_list_request request;
		const char *line; // nullptr: fails silently
	} cases[] = {
		{ZSV_GetZVList2, {-1, nullptr}, "zsv: ERROR: Could not allocate session list."},
		{ZSV_GetZVList2, {2, reinterpret_cast<session_list *>(sim::bad_user_address())}, nullptr},
	};
	// The count of -1 ends at the allocation. The second case gets past it and fails on copying
	// out, which happens even without sessions because the zeroed records are still sent.
	for (const Case &c : cases) {
		sim::clear_log();
		session_list_request request = c.request;
		EXPECT_EQ(ioctl(c.code, addr_of(&request)), -1);
		EXPECT_EQ(sim::log_lines().size(), c.line ? 1u : 0u);
		// The null test comes first so that log_has is not called with a null line.
		EXPECT_TRUE(!c.line || sim::log_has(KAPI_LOG_ERR, c.line));
	}
	sim::clear_log();
	EXPECT_EQ(ioctl(ZSV_GetZVList2, sim::bad_user_address()), -1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: Could not copy session list requset from user space."));
	EXPECT_EQ(ioctl(ZSV_GetZVList, sim::bad_user_address()), -1);
	EXPECT_EQ(ioctl(ZSV_GetZVListCount, sim::bad_user_address()), -1);
}

TEST_F(IoctlTest, DeviceLookupFindsTheFirstSessionOfTheDevice)
{
	add_described_session(1, 4);
	add_described_session(2, 6);
	add_described_session(2, 7);
	snap_shot_request request;
	std::memset(&request, 0x33, sizeof(request));
	request.major = 8;
	// Minor 2 is partition 2, which sessions 6 and 7 share; the older one, 6, is the answer.
	request.minor = 2;
	EXPECT_EQ(ioctl(ZSV_GetZVDev, addr_of(&request)), 0);
	EXPECT_EQ(request.id, 6);
	EXPECT_EQ(request.device_name[0], 0x33); // the rest comes back as sent
	EXPECT_EQ(ioctl(ZSV_GetZVDev, sim::bad_user_address()), -1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: Could not copy snapshot request from user space."));
}

TEST_F(IoctlTest, SessionStringsAreCopiedWithTheirTerminator)
{
	add_described_session(1, 3);
	cow_session *failed = add_described_session(2, 4);
	invalidate_session(failed, "VIRT READ BIT");
	struct Case {
		unsigned code;
		int id;
		std::string text;
		size_t written; // bytes of string the reply sets; the rest stays as sent
	} cases[] = {
		{ZSV_GetDevPath, 3, "/dev/sda1", 10},
		{ZSV_GetBackingFile, 3, "/var/snap3.cow_zsv3", 20},
		{ZSV_GetSessionError, 3, "", 256}, // never failed: empty, not "NO ERROR"
		{ZSV_GetSessionError, 4, "VIRT READ BIT", 256},
	};
	// The two paths are copied up to their terminator: "/dev/sda1" is 9 characters, so 10 bytes.
	// Error texts fill 256 bytes: "VIRT READ BIT" is 13 characters, followed by 243 zeros. The
	// byte after the written part must still be 'q'.
	for (const Case &c : cases) {
		get_string s = string_request(c.id, 'q');
		EXPECT_EQ(ioctl(c.code, addr_of(&s)), 0);
		EXPECT_EQ(std::string(s.string), c.text);
		EXPECT_EQ(std::string(s.string + c.text.size(), c.written - c.text.size()),
			  std::string(c.written - c.text.size(), '\0'));
		EXPECT_EQ(s.string[c.written], 'q');
	}
	sim::clear_log();
	EXPECT_EQ(ioctl(ZSV_GetDevPath, sim::bad_user_address()), -1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: Could not copy string request from user space."));
}

// The two address commands: blk_mq_submit_bio is in the sim's table, sealed like Debian's.
class AddressTest : public IoctlTest {
protected:
	static constexpr unsigned long FAKE = 0x7f0000001000ul; // symbols the tests add; never called
};

// An address must resolve to exactly the wanted name at offset 0. A name that merely begins with
// it (blk_mq_submit_bio_list) is refused, and so is the right function entered 8 bytes in, which
// is why that message shows the same name twice.
TEST_F(AddressTest, OnlyTheStartOfTheNamedFunctionIsAccepted)
{
	sim::add_symbol({"__get_task_ioprio", FAKE, 64, false});
	sim::add_symbol({"blk_mq_submit_bio_list", FAKE + 0x100, 64, false});
	const auto mq = reinterpret_cast<unsigned long>(&sim::blk_mq_submit_bio);
	struct Case {
		unsigned code;
		unsigned long addr;
		long result;
		std::string line;
	} cases[] = {
		{ZSV_SetDefaultRequestFnAbs, 0, -22, "zsv: ERROR: invalid default request function address"},
		{ZSV_SetDefaultRequestFnAbs, FAKE + 0x100, -22,
		 "zsv: ERROR: invalid default request fn (blk_mq_submit_bio_list) instead of (blk_mq_submit_bio)"},
		{ZSV_SetDefaultRequestFnAbs, FAKE + 4, -22,
		 "zsv: ERROR: invalid default request fn (__get_task_ioprio) instead of (blk_mq_submit_bio)"},
		{ZSV_SetDefaultRequestFnAbs, 0x1234abcd, -22,
		 "zsv: ERROR: invalid default request fn (0x1234abcd) instead of (blk_mq_submit_bio)"},
		{ZSV_SetDefaultRequestFnAbs, mq, 0, "zsv: INFO: setting default request function"},
		{ZSV_SetGetTaskIoprioFn, 0, -22, "zsv: ERROR: invalid __get_task_ioprio function address"},
		{ZSV_SetGetTaskIoprioFn, FAKE + 8, -22,
		 "zsv: ERROR: invalid get_task_ioprio fn (__get_task_ioprio) instead of (__get_task_ioprio)"},
		{ZSV_SetGetTaskIoprioFn, mq, -22,
		 "zsv: ERROR: invalid get_task_ioprio fn (blk_mq_submit_bio) instead of (__get_task_ioprio)"},
		{ZSV_SetGetTaskIoprioFn, FAKE, 0, "zsv: INFO: setting get_task_ioprio function"},
	};
	for (const Case &c : cases) {
		sim::clear_log();
		unsigned long addr = c.addr;
		// Read afresh for each case, because the accepted blk_mq_submit_bio stays stored while the
		// later cases run.
		kapi_submit_bio_fn default_before = default_request_fn;
		unsigned long ioprio_before = get_task_ioprio_ptr;
		EXPECT_EQ(ioctl(c.code, addr_of(&addr)), c.result) << c.line;
		ASSERT_EQ(sim::log_lines().size(), 1u) << c.line;
		EXPECT_EQ(sim::log_lines()[0].text, c.line);
		EXPECT_EQ(sim::log_lines()[0].level, c.result ? KAPI_LOG_ERR : KAPI_LOG_INFO);
		if (c.result) {
			EXPECT_EQ(default_request_fn, default_before);
			EXPECT_EQ(get_task_ioprio_ptr, ioprio_before);
		}
	}
	EXPECT_EQ(default_request_fn, &sim::blk_mq_submit_bio);
	EXPECT_EQ(get_task_ioprio_ptr, FAKE);
}

TEST_F(AddressTest, AnAddressThatCannotBeReadIsRefused)
{
	struct Case {
		unsigned code;
		const char *line;
	} cases[] = {
		{ZSV_SetDefaultRequestFnAbs, "zsv: ERROR: could not copy default_request_fn_addr from user space."},
		{ZSV_SetGetTaskIoprioFn, "zsv: ERROR: could not copy get_task_ioprio_addr from user space."},
	};
	for (const Case &c : cases) {
		// An unreadable argument gives -12 (ENOMEM), distinct from the -22 (EINVAL) for an address
		// that was read but refused.
		EXPECT_EQ(ioctl(c.code, sim::bad_user_address()), -12);
		EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, c.line));
	}
}

TEST_F(AddressTest, WithIndirectBranchTrackingOnlyAnEndbrEntryIsStored)
{
	sim::set_ibt_enforced(true);
	unsigned long sealed = reinterpret_cast<unsigned long>(&sim::blk_mq_submit_bio);
	// The test above has this same address accepted, so with tracking enforced only the missing
	// ENDBR64 can be the reason for the refusal.
	EXPECT_EQ(ioctl(ZSV_SetDefaultRequestFnAbs, addr_of(&sealed)), -22);
	ASSERT_EQ(sim::log_lines().size(), 1u);
	EXPECT_EQ(sim::log_lines()[0].text,
		  "zsv: ERROR: refusing blk_mq_submit_bio: it does not begin with ENDBR64 and indirect branch tracking is "
		  "enforced (multi-queue disks need the kernel booted with ibt=off)");
	EXPECT_EQ(default_request_fn, nullptr);

	// An entry with ENDBR64, as a kernel built with IBT has it.
	sim::add_symbol({"blk_mq_submit_bio", FAKE, 64, false});
	unsigned long endbr = FAKE;
	EXPECT_EQ(ioctl(ZSV_SetDefaultRequestFnAbs, addr_of(&endbr)), 0);
	EXPECT_EQ(reinterpret_cast<unsigned long>(default_request_fn), FAKE);
	// FAKE is only a number with no code behind it, so the pointer is dropped before TearDown
	// closes the device and unloads.
	default_request_fn = nullptr;

	// Nothing calls the ioprio function, so its entry is not checked.
	sim::add_symbol({"__get_task_ioprio", FAKE + 0x100, 64, true});
	unsigned long ioprio = FAKE + 0x100;
	EXPECT_EQ(ioctl(ZSV_SetGetTaskIoprioFn, addr_of(&ioprio)), 0);
}

TEST_F(IoctlTest, OnlyTheLastCloseDropsTheQueuedRecordsAndBreaksTracking)
{
	// Two trackers for the two effects of the last close: this one, on partition 1, gets a queued
	// record, while the one on partition 2 has none but belongs to a listed session.
	ct_session *cts = add_cts(sim::disk_bdev(disk_, 1));
	cow_session *cs = add_described_session(2, 1, USER_SPACE_FILE | CTS);
	ct_session *running = add_cts(sim::disk_bdev(disk_, 2));
	cs->cts = running;
	bio *write = make_bio(sim::disk_bdev(disk_, 1), 0, 4096);
	// Queues one record, the count of 1 that must survive the first close below.
	record_change(cts, write, 0);

	sim::ControlFile *second = sim::open_control();
	ASSERT_NE(second, nullptr);
	// One file is still open after this close, so neither the queue nor either tracker's
	// missed_write may change.
	sim::close(second);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	EXPECT_EQ(atomic_read(&running->missed_write), 0);

	sim::close(control_);
	// Keeps TearDown from closing the file a second time.
	control_ = nullptr;
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);     // its record was dropped
	EXPECT_EQ(atomic_read(&running->missed_write), 1); // its session runs on, unfetched
}

} // namespace
