// client_test.cpp: what the client library packs into each command's record, how it
// reads each reply, and how every failure names its command, checked against a driver
// double that can answer as the driver does in states that are hard to reach.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/tools/fake_driver.h"
#include "tools/client/client.h"

namespace zsv {
namespace {

using testing::FakeDriver;

// The error of a result that must have failed; a success shows up as a mismatch.
template <class T> ClientError error_of(const Result<T> &result)
{
	return result.ok() ? ClientError{"(succeeded)", 0, {}} : result.error();
}

// Every fixture in these tests is an alias of this one. FakeDriver takes the place of the
// transport: on() installs a handler that gets the raw argument and returns the raw result,
// reply() hands the handler a typed record and can take a result to return, and codes lists the
// command codes that arrived. driver is declared before client because members are built in that
// order and client is built on it.
struct Fixture : ::testing::Test {
	FakeDriver driver;
	Client client{driver};
	std::byte buffer[8192]{};
};

using ClientFailures = Fixture;
// Puts each known command through the same refusal, so a wrong code or a wrong name in one wrapper
// shows up in its own row.
TEST_F(ClientFailures, EveryCommandIssuesItsCodeAndNamesItselfWhenRefused)
{
	struct Case {
		const Command &command;
		std::function<ClientError(Client &)> call;
	};
	// Declared outside the table because the RunIOThread row captures it by reference; it must
	// outlive the loop.
	ThreadLoan loan{1, 2, 3, buffer};
	const Case cases[] = {
		{kStartZV, [](Client &c) { return error_of(c.start_v1()); }},
		{kStopZV, [](Client &c) { return error_of(c.stop(1)); }},
		{kGetZVList, [](Client &c) { return error_of(c.get_session_list()); }},
		{kGetZVDev, [](Client &c) { return error_of(c.get_session_id(8, 1)); }},
		{kGetDevPath, [](Client &c) { return error_of(c.get_device_path(1)); }},
		{kGetBackingFile, [](Client &c) { return error_of(c.get_backing_file(1)); }},
		{kGetSessionError, [](Client &c) { return error_of(c.get_session_error(1)); }},
		{kGetChangedRecords, [](Client &c) { return error_of(c.get_changed_records(4)); }},
		{kUnblockChangeRecords, [](Client &c) { return error_of(c.unblock_change_records()); }},
		{kListLokcs, [](Client &c) { return error_of(c.list_locks()); }},
		{kGetVersion, [](Client &c) { return error_of(c.get_version()); }},
		{kGetZVList2, [](Client &c) { return error_of(c.get_session_list2(4)); }},
		{kGetZVListCount, [](Client &c) { return error_of(c.get_session_count()); }},
		{kUnload, [](Client &c) { return error_of(c.unload()); }},
		{kErrorCTS, [](Client &c) { return error_of(c.error_cts()); }},
		{kSetCowFile, [](Client &c) { return error_of(c.set_cow_file(1, 3, "/b")); }},
		{kStartZV2, [](Client &c) { return error_of(c.start(StartRequest{})); }},
		{kRunIOThread, [&loan](Client &c) { return error_of(c.run_io_thread(loan)); }},
		{kThreadWaitTimeout, [](Client &c) { return error_of(c.thread_wait_timeout(1)); }},
		{kNoThreadShutdown, [](Client &c) { return error_of(c.no_thread_shutdown(1)); }},
		{kGetChangedRecordsV2, [](Client &c) { return error_of(c.get_changed_records_v2(4)); }},
		{kSetDefaultRequestFnAbs, [](Client &c) { return error_of(c.set_default_request_fn(0x1000)); }},
		{kSetGetTaskIoprioFn, [](Client &c) { return error_of(c.set_get_task_ioprio_fn(0x1000)); }},
	};
	// A command added to kAllCommands without a row here stops the build.
	static_assert(std::size(cases) == kAllCommands.size());
	// The driver answers with negative numbers and the client reports them as positive. 255 is not
	// an errno that the C library names, so the message falls back to "Unknown error 255".
	for (const Command &command : kAllCommands)
		driver.on(command, [](void *) { return -255L; });
	for (const Case &c : cases) {
		SCOPED_TRACE(c.command.name);
		// Emptied per row so that front() is the first code this row's call sent.
		driver.codes.clear();
		ClientError error = c.call(client);
		ASSERT_FALSE(driver.codes.empty());
		// The first code is compared, not the number of codes: a refused session command goes on
		// to ask for the session's error text, which adds a second code. That query is refused
		// here too, so the message ends without a detail.
		EXPECT_EQ(driver.codes.front(), c.command.code);
		EXPECT_EQ(error.operation, c.command.name);
		EXPECT_EQ(error.error, 255);
		EXPECT_EQ(error.message(), std::string(c.command.name) + " failed: error 255 (Unknown error 255)");
	}
}

TEST_F(ClientFailures, SessionCommandsCarryTheSessionsErrorText)
{
	struct Text {
		const char *session_error;
		const char *detail;
	};
	// The three answers to the follow-up query: a real error, which is quoted with the session
	// number, and two texts that mean there is nothing to add.
	const Text texts[] = {
		{"FILE ERROR", "session 7: FILE ERROR"},
		{"", ""},                   // the session has no error
		{"NO ERROR", ""},           // the session is gone
	};
	// The second member is the session, so RunIOThread has to take the 7 for its follow-up query
	// from the loan, where the other commands get it as their argument.
	ThreadLoan loan{1, 7, 3, buffer};
	const std::pair<const Command &, std::function<ClientError(Client &)>> commands[] = {
		{kStopZV, [](Client &c) { return error_of(c.stop(7)); }},
		{kThreadWaitTimeout, [](Client &c) { return error_of(c.thread_wait_timeout(7)); }},
		{kNoThreadShutdown, [](Client &c) { return error_of(c.no_thread_shutdown(7)); }},
		{kRunIOThread, [&loan](Client &c) { return error_of(c.run_io_thread(loan)); }},
	};
	for (const auto &[command, call] : commands) {
		for (const Text &text : texts) {
			SCOPED_TRACE(std::string(command.name) + " with session error '" + text.session_error + "'");
			driver.on(command, [](void *) { return -1L; });
			// Installed anew for each text, replacing the handler of the previous pass. The id
			// check inside proves that the query names the session of the failed command.
			driver.reply<get_string>(kGetSessionError, [&](get_string &s) {
				EXPECT_EQ(s.id, 7);
				std::strcpy(s.string, text.session_error);
			});
			ClientError error = call(client);
			EXPECT_EQ(error.operation, command.name);
			EXPECT_EQ(error.error, 1);
			EXPECT_EQ(error.detail, text.detail);
		}
	}
}

// The detail and its colon appear together or not at all. The operation need not be a driver
// command, as the row for a failed open shows. The words in parentheses are the C library's text
// for the number.
TEST(ClientErrorText, IsOneLineWithNumberAndDetail)
{
	struct Case {
		ClientError error;
		const char *line;
	};
	const Case cases[] = {
		{{"GetVersion", 1, ""}, "GetVersion failed: error 1 (Operation not permitted)"},
		{{"StopZV", 1, "session 3: NO THREADS"}, "StopZV failed: error 1 (Operation not permitted): session 3: NO THREADS"},
		{{"open /dev/zsvdriver", 6, "the zsvdriver module is not loaded"},
		 "open /dev/zsvdriver failed: error 6 (No such device or address): the zsvdriver module is not loaded"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.error.message(), c.line);
}

using ClientStart = Fixture;
TEST_F(ClientStart, PacksTheRequestAndReadsTheReply)
{
	// The command uses one record for both directions, so the handler checks what was sent before
	// it writes the reply over it.
	driver.reply<snap_shot_request>(kStartZV2, [](snap_shot_request &r) {
		EXPECT_EQ(r.major, 8);
		EXPECT_EQ(r.minor, 17);
		EXPECT_EQ(r.mode, CTS | USER_SPACE_FILE);
		EXPECT_STREQ(r.device_name, "sdb1");
		EXPECT_STREQ(r.device_path, "/dev/sdb1");
		EXPECT_STREQ(r.backing_file, "/var/tmp/b");
		EXPECT_STREQ(r.backing_dev, "/dev/sda1");
		EXPECT_EQ(r.bfree, 123456789ULL);
		r.id = 3;
		// Added to the bits that were sent, so the reply's mode must still hold CTS and
		// USER_SPACE_FILE beside STARTED.
		r.mode |= STARTED;
		r.active_sessions = 2;
		r.time = 1700000000;
		r.sec_get_freez = 1;
		r.nsec_get_freez = 2;
		r.sec_froze = 3;
		r.nsec_froze = 4;
	});
	Result<StartReply> reply =
		client.start({8, 17, CTS | USER_SPACE_FILE, "sdb1", "/dev/sdb1", "/var/tmp/b", "/dev/sda1", 123456789ULL});
	ASSERT_TRUE(reply.ok()) << reply.error().message();
	EXPECT_EQ(reply.value().id, 3);
	EXPECT_EQ(reply.value().mode, CTS | STARTED | USER_SPACE_FILE);
	EXPECT_EQ(reply.value().active_sessions, 2);
	EXPECT_EQ(reply.value().time, 1700000000UL);
	// The four time fields were given the values 1 to 4, so seconds swapped with nanoseconds, or
	// one pair with the other, would fail.
	EXPECT_EQ(reply.value().get_freeze.sec, 1UL);
	EXPECT_EQ(reply.value().get_freeze.nsec, 2UL);
	EXPECT_EQ(reply.value().froze.sec, 3UL);
	EXPECT_EQ(reply.value().froze.nsec, 4UL);
}

// A refused start can still carry information in its record. The first row has both kinds, an id
// of -2 and a session count, joined by a semicolon; the second has the count alone.
TEST_F(ClientStart, RefusalSaysWhatTheReplyTells)
{
	struct Case {
		const char *what;
		std::function<void(snap_shot_request &)> reply;
		const char *detail;
	};
	const Case cases[] = {
		{"backing file in use", [](snap_shot_request &r) { r.id = -2, r.active_sessions = 2; },
		 "backing file /b.cow_zsv1 is in use by another active session; 2 active sessions"},
		{"too many sessions", [](snap_shot_request &r) { r.active_sessions = 16; }, "16 active sessions"},
		{"record never copied back", [](snap_shot_request &) {}, ""},
	};
	// The last row's handler leaves the record as the client sent it and expects no detail. The
	// simulated driver's copied-back count of zero does give "0 active sessions", so the client
	// has to tell an untouched record from a reported zero.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		driver.reply<snap_shot_request>(kStartZV2, c.reply, -1);
		ClientError error = error_of(client.start({8, 1, USER_SPACE_FILE, "sdb1", "/dev/sdb1", "/b.cow_zsv1", "", 0}));
		EXPECT_EQ(error.operation, "StartZV2");
		EXPECT_EQ(error.error, 1);
		EXPECT_EQ(error.detail, c.detail);
	}
}

// Text fields are refused whole when they do not fit: a name cut short names another file.
TEST_F(ClientStart, RefusesTextThatDoesNotFitItsField)
{
	// member selects the field to fill in the request, sent reads the same field from the driver's
	// record, and capacity is the longest text accepted, not counting the terminating NUL.
	struct Field {
		const char *name;
		std::string StartRequest::*member;
		const char *(*sent)(const snap_shot_request &);
		std::size_t capacity;
	};
	const Field fields[] = {
		{"device_name", &StartRequest::device_name, [](const snap_shot_request &r) -> const char * { return r.device_name; }, 255},
		{"device_path", &StartRequest::device_path, [](const snap_shot_request &r) -> const char * { return r.device_path; }, 4095},
		{"backing_file", &StartRequest::backing_file, [](const snap_shot_request &r) -> const char * { return r.backing_file; }, 4095},
		{"backing_dev", &StartRequest::backing_dev, [](const snap_shot_request &r) -> const char * { return r.backing_dev; }, 4095},
	};
	for (const Field &field : fields) {
		SCOPED_TRACE(field.name);
		std::string longest(field.capacity, 'p');
		std::string sent;
		// Set again for each field because it refers to field and sent, which belong to the
		// current pass of the loop.
		driver.reply<snap_shot_request>(kStartZV2, [&](snap_shot_request &r) { sent = field.sent(r); });

		StartRequest request;
		// The other text fields stay empty, which the client accepts, so a refusal below can come
		// only from the field under test.
		request.*field.member = longest;
		EXPECT_TRUE(client.start(request).ok());
		EXPECT_EQ(sent, longest);

		// Drops the code of the accepted start; the check for an empty list at the end then covers
		// both refusals.
		driver.codes.clear();
		// One byte past the limit: 256 for device_name, 4096 for the others.
		request.*field.member = longest + "p";
		ClientError too_long = error_of(client.start(request));
		EXPECT_EQ(too_long.error, ENAMETOOLONG);
		EXPECT_EQ(too_long.detail, std::string(field.name) + " is longer than " + std::to_string(field.capacity) + " bytes");

		// The length is given because the constructor would otherwise stop at the NUL and make
		// "a". Sent on, such a text would be read as "a" by the driver, the name of another file.
		request.*field.member = std::string("a\0b", 3);
		ClientError with_nul = error_of(client.start(request));
		EXPECT_EQ(with_nul.error, EINVAL);
		EXPECT_TRUE(driver.codes.empty()) << "a refused field must not reach the driver";
	}
}

using ClientQueries = Fixture;
TEST_F(ClientQueries, VersionCountAndDeviceLookupReadTheirReplies)
{
	// The values differ, so a swap of any two parts of the version would change the text "1.2.3
	// build 4".
	driver.reply<version_info>(kGetVersion, [](version_info &v) { v = {1, 2, 3, 4}; });
	driver.reply<int>(kGetZVListCount, [](int &count) { count = 5; });
	// The lookup reuses the start command's record: the device numbers go in and the session id
	// comes back.
	driver.reply<snap_shot_request>(kGetZVDev, [](snap_shot_request &r) {
		EXPECT_EQ(r.major, 8);
		EXPECT_EQ(r.minor, 33);
		r.id = 9;
	});
	Result<VersionInfo> version = client.get_version();
	ASSERT_TRUE(version.ok());
	EXPECT_EQ(version.value().text(), "1.2.3 build 4");
	Result<int> count = client.get_session_count();
	ASSERT_TRUE(count.ok());
	EXPECT_EQ(count.value(), 5);
	Result<int> id = client.get_session_id(8, 33);
	ASSERT_TRUE(id.ok());
	EXPECT_EQ(id.value(), 9);
}

// All three string queries use the same record, so they share one way of finding where the text
// ends.
TEST_F(ClientQueries, SessionStringsStopAtTheirNulOrTheFieldsEnd)
{
	const std::pair<const Command &, Result<std::string> (Client::*)(int)> commands[] = {
		{kGetDevPath, &Client::get_device_path},
		{kGetBackingFile, &Client::get_backing_file},
		{kGetSessionError, &Client::get_session_error},
	};
	for (const auto &[command, method] : commands) {
		SCOPED_TRACE(command.name);
		driver.reply<get_string>(command, [](get_string &s) {
			EXPECT_EQ(s.id, 4);
			// Eight bytes: "abc", a NUL and "junk". What follows the NUL must not reach the
			// caller.
			std::memcpy(s.string, "abc\0junk", 8);
		});
		Result<std::string> text = (client.*method)(4);
		ASSERT_TRUE(text.ok());
		EXPECT_EQ(text.value(), "abc");

		// Fills the whole field and leaves no NUL, so the client has to stop at the field's size;
		// looking for a NUL alone would read past the record.
		driver.reply<get_string>(command, [](get_string &s) { std::memset(s.string, 'x', sizeof s.string); });
		text = (client.*method)(4);
		ASSERT_TRUE(text.ok());
		EXPECT_EQ(text.value(), std::string(4096, 'x'));
	}
}

// time follows from the id and the error flag is set for id 2 alone, so an entry returned in the
// wrong place, or mixed from two, fails in expect_listed.
session_list listed(int id)
{
	session_list entry{};
	entry.id = id;
	entry.time = 1000u + static_cast<unsigned>(id);
	entry.block_size = 4096;
	entry.sec_get_freez = 1;
	entry.nsec_get_freez = 2;
	entry.sec_froze = 3;
	entry.nsec_froze = 4;
	entry.mode = USER_SPACE_FILE;
	entry.error = id == 2;
	return entry;
}

// Mirrors listed(): a value changed in one must be changed in the other.
void expect_listed(const SessionEntry &entry, int id)
{
	EXPECT_EQ(entry.id, id);
	EXPECT_EQ(entry.time, 1000u + static_cast<unsigned>(id));
	EXPECT_EQ(entry.block_size, 4096u);
	EXPECT_EQ(entry.get_freeze.sec, 1u);
	EXPECT_EQ(entry.get_freeze.nsec, 2u);
	EXPECT_EQ(entry.froze.sec, 3u);
	EXPECT_EQ(entry.froze.nsec, 4u);
	EXPECT_EQ(entry.mode, USER_SPACE_FILE);
	EXPECT_EQ(entry.error, id == 2);
}

// The old command exchanges a fixed array of sixteen entries, the newer one a request that carries
// its size. In both, an entry whose id is still 0 counts as not filled.
TEST_F(ClientQueries, SessionListsReturnTheFilledEntries)
{
	driver.on(kGetZVList, [](void *arg) {
		auto *entries = static_cast<session_list *>(arg);
		for (int i = 0; i < 16; ++i)
			EXPECT_EQ(entries[i].id, 0) << "entries go out zeroed";
		// Slots 0, 1 and 15 are filled and 2 to 14 stay zero, yet three entries are expected: the
		// client has to skip the gap instead of stopping at the first empty slot.
		entries[0] = listed(1);
		entries[1] = listed(2);
		entries[15] = listed(16); // the last of the sixteen the command exchanges
		return 0L;
	});
	Result<std::vector<SessionEntry>> v1 = client.get_session_list();
	ASSERT_TRUE(v1.ok());
	ASSERT_EQ(v1.value().size(), 3u);
	expect_listed(v1.value()[0], 1);
	expect_listed(v1.value()[1], 2);
	expect_listed(v1.value()[2], 16);

	driver.reply<session_list_request>(kGetZVList2, [](session_list_request &r) {
		// Checked before the writes, since the handler relies on room for at least two entries.
		// Room for three with two filled must give a list of two.
		ASSERT_EQ(r.size, 3);
		r.sl[0] = listed(1);
		r.sl[1] = listed(2);
	});
	Result<std::vector<SessionEntry>> v2 = client.get_session_list2(3);
	ASSERT_TRUE(v2.ok());
	ASSERT_EQ(v2.value().size(), 2u);
	expect_listed(v2.value()[0], 1);
	expect_listed(v2.value()[1], 2);
}

// The size is checked in the client, before it is used to make room for the reply; the empty code
// list shows that no command was issued.
TEST_F(ClientQueries, NegativeSizesAreRefusedBeforeTheDriver)
{
	const std::function<ClientError(Client &)> calls[] = {
		[](Client &c) { return error_of(c.get_session_list2(-1)); },
		[](Client &c) { return error_of(c.get_changed_records(-1)); },
		[](Client &c) { return error_of(c.get_changed_records_v2(-1)); },
	};
	for (const auto &call : calls) {
		ClientError error = call(client);
		EXPECT_EQ(error.error, EINVAL);
		EXPECT_NE(error.detail.find("-1 is negative"), std::string::npos) << error.detail;
	}
	EXPECT_TRUE(driver.codes.empty());
}

// Fills the first two of max records as the driver would and answers taken.
template <class Request, class Element> FakeDriver::Handler changes_reply(int max, long taken)
{
	// Both numbers are captured by value because the handler runs after this function has
	// returned.
	return [max, taken](void *arg) {
		auto &request = *static_cast<Request *>(arg);
		EXPECT_EQ(request.size, max);
		request.tracking = 1;
		request.inqueue = 7;
		// The members are major, minor, first sector and sector count. The minor of 65535 needs
		// all sixteen bits and shows a field that was narrowed to a signed short.
		request.cru[0] = Element{8, 65535, 2048, 8};
		request.cru[1] = Element{121, 3, 0, 2};
		// The number of records taken is the command's return value and not a field of the record,
		// so a positive result is a success here.
		return taken;
	};
}

TEST_F(ClientQueries, ChangeFetchesReadTheTakenRecordsOfEitherVersion)
{
	struct Case {
		const Command &command;
		FakeDriver::Handler answer;
		Result<ChangeBatch> (Client::*fetch)(int);
	};
	// Room for 4 and 2 taken: the two unused elements must not appear in the batch.
	const Case cases[] = {
		{kGetChangedRecords, changes_reply<change_recrod_request, change_record_usr>(4, 2), &Client::get_changed_records},
		{kGetChangedRecordsV2, changes_reply<change_recrod_request_v2, change_record_usr_v2>(4, 2),
		 &Client::get_changed_records_v2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.command.name);
		driver.on(c.command, c.answer);
		Result<ChangeBatch> batch = (client.*c.fetch)(4);
		ASSERT_TRUE(batch.ok()) << batch.error().message();
		EXPECT_TRUE(batch.value().tracking);
		EXPECT_EQ(batch.value().inqueue, 7);
		EXPECT_EQ(batch.value().records,
			  (std::vector<ChangeRecord>{{8, 65535, 2048, 8}, {121, 3, 0, 2}}));
	}
}

// The handler fills the room of 2 but claims 3. Trusting that count would read one record past the
// end, so the client turns the answer into a protocol error.
TEST_F(ClientQueries, AChangeFetchReportingMoreThanItsRoomIsAnError)
{
	driver.on(kGetChangedRecordsV2, changes_reply<change_recrod_request_v2, change_record_usr_v2>(2, 3));
	ClientError error = error_of(client.get_changed_records_v2(2));
	EXPECT_EQ(error.error, EPROTO);
	EXPECT_EQ(error.detail, "the driver reported 3 records for room of 2");
}

using ClientThreads = Fixture;
TEST_F(ClientThreads, TheLoanCarriesThreadSessionFileAndBuffer)
{
	driver.reply<q9_thread_info>(kRunIOThread, [this](q9_thread_info &info) {
		EXPECT_EQ(info.id, 1);
		EXPECT_EQ(info.session_id, 2);
		EXPECT_EQ(info.file_fd, 3);
		// The loan's buffer brings its own length, so the size sent is that of the fixture's
		// 8192-byte array.
		EXPECT_EQ(info.buffer_size, 8192);
		EXPECT_EQ(info.user_addr, reinterpret_cast<unsigned long>(buffer));
	});
	EXPECT_TRUE(client.run_io_thread({1, 2, 3, buffer}).ok());

	// A positive result, which the client has to treat as a failure for this command and report as
	// EFAULT; for SetCowFile the same 1 means success.
	driver.on(kRunIOThread, [](void *) { return 1L; }); // the driver could not read the loan
	ClientError error = error_of(client.run_io_thread({1, 2, 3, buffer}));
	EXPECT_EQ(error.operation, "RunIOThread");
	EXPECT_EQ(error.error, EFAULT);
}

using ClientModule = Fixture;
// The driver receives a pointer to the address, not the address as the argument itself. The value
// has its upper bits set, so passing it through a 32-bit or signed step that altered it would be
// noticed.
TEST_F(ClientModule, AddressCommandsSendTheAddress)
{
	const std::pair<const Command &, Result<void> (Client::*)(std::uint64_t)> commands[] = {
		{kSetDefaultRequestFnAbs, &Client::set_default_request_fn},
		{kSetGetTaskIoprioFn, &Client::set_get_task_ioprio_fn},
	};
	for (const auto &[command, method] : commands) {
		SCOPED_TRACE(command.name);
		// Starts at 0 in each pass, so a command that sent nothing could not pass on the previous
		// command's value.
		unsigned long sent = 0;
		driver.reply<unsigned long>(command, [&](unsigned long &address) { sent = address; });
		EXPECT_TRUE((client.*method)(0xffffffff81234560ULL).ok());
		EXPECT_EQ(sent, 0xffffffff81234560UL);
	}
}

TEST_F(ClientModule, SetCowFileAnswersOneOnSuccess)
{
	// The last argument of this call, 1, is the result the driver returns. A client that took just
	// 0 for success would report this accepted command as failed.
	driver.reply<::set_cow_file>(kSetCowFile, [](::set_cow_file &r) {
		EXPECT_EQ(r.id, 2);
		EXPECT_EQ(r.fd, 5);
		EXPECT_STREQ(r.backing_file, "/var/tmp/b");
	}, 1);
	EXPECT_TRUE(client.set_cow_file(2, 5, "/var/tmp/b").ok());
}

} // namespace
} // namespace zsv
