// zsvctl_cli_test.cpp: zsvctl's command line: arguments, exit codes, one-line errors and
// the shape of its text and JSON output, with the driver's answers set by the test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "tests/tools/fake_driver.h"
#include "tools/zsvctl/zsvctl_cli.h"

namespace zsv {
namespace {

using testing::FakeDriver;

// Hands out the test's driver double as if the control device had been opened.
class Forwarding final : public Transport {
public:
	// Holds a reference and owns nothing. The code under test takes and destroys this wrapper,
	// while the target stays with the fixture and keeps its replies and recorded codes for the
	// checks after the run. The target must outlive the wrapper.
	explicit Forwarding(Transport &target) : target_(target) {}
	long ioctl(unsigned int code, void *arg) override { return target_.ioctl(code, arg); }

private:
	Transport &target_;
};

struct Outcome {
	int exit_code;
	std::string out;
	std::string err;
};

// Runs the command line inside the test process. Both streams are strings, so a test can compare
// stdout and stderr separately and to the byte.
Outcome run(const std::vector<std::string> &args, const TransportOpener &open)
{
	std::ostringstream out, err;
	int code = run_zsvctl(args, open, out, err);
	return {code, out.str(), err.str()};
}

TransportOpener failing_open(int error, std::string detail)
{
	// Captures by value: the opener is called after failing_open has returned, when its parameters
	// are gone.
	return [=]() -> Result<std::unique_ptr<Transport>> { return ClientError{"open /dev/zsvdriver", error, detail}; };
}

// One session as the fake driver tells of it. entry goes out with the session list; the three
// strings are fetched one by one, looked up by entry.id. The pointers are not owned, so they must
// stay valid as long as the driver can answer; the tests use string literals.
struct SimSession {
	session_list entry;
	const char *device_path;
	const char *backing_file;
	const char *error_text;
};

struct ZsvctlCli : ::testing::Test {
	FakeDriver driver;
	// Makes a new Forwarding on each call, so several runs can share the one driver. It captures
	// this and reads driver when called, so a test may assign a new FakeDriver to the member and
	// keep using the same opener.
	TransportOpener open = [this]() -> Result<std::unique_ptr<Transport>> {
		return std::unique_ptr<Transport>(std::make_unique<Forwarding>(driver));
	};

	ZsvctlCli() { serve_defaults(); }

	// A loaded driver of this version with no sessions.
	void serve_defaults()
	{
		// The initialisers go by position: major, minor, maint, build. The expected texts in the
		// tests spell these numbers out, so a change of the ZSV_VERSION macros needs those texts
		// changed too.
		driver.reply<version_info>(kGetVersion, [](version_info &v) {
			v = {ZSV_VERSION_MAJOR, ZSV_VERSION_MINOR, ZSV_VERSION_MAINT, ZSV_VERSION_BUILD};
		});
		serve_sessions({});
	}

	// Answers the query commands as a driver running these sessions; listed_extra more
	// sessions are counted and listed that stop before their strings are read.
	void serve_sessions(std::vector<SimSession> sessions, int listed_extra = 0)
	{
		// The replies run long after this function has returned, so they share ownership of the
		// sessions instead of referring to the parameter.
		auto shared = std::make_shared<std::vector<SimSession>>(std::move(sessions));
		// The count includes the extra sessions, as it would if they ended between the listing and
		// the reading of their strings. With two sessions and listed_extra 1 the driver reports 3.
		int count = static_cast<int>(shared->size()) + listed_extra;
		driver.reply<int>(kGetZVListCount, [count](int &n) { n = count; });
		driver.reply<session_list_request>(kGetZVList2, [shared, listed_extra](session_list_request &r) {
			// r.size is the room in the caller's array; both loops stop there, so a caller that
			// asks for fewer entries than exist gets a shortened list and no write past its end.
			int filled = 0;
			for (const SimSession &s : *shared)
				if (filled < r.size)
					r.sl[filled++] = s.entry;
			// Extra sessions get the ids 200, 201 and so on, which must not occur among the real
			// ones: the string queries then find no match for them. Only the id is set; the other
			// fields keep what the caller passed in.
			for (int extra = 0; extra < listed_extra && filled < r.size; ++extra)
				r.sl[filled++].id = 200 + extra;
		});
		// Builds the handler for one string query. field selects which SimSession string it
		// returns, and gone_is_no_error decides what an unknown id gets: a failure or the text "NO
		// ERROR".
		auto string_of = [shared](const char *SimSession::*field, bool gone_is_no_error) {
			return [shared, field, gone_is_no_error](void *arg) -> long {
				auto &request = *static_cast<get_string *>(arg);
				for (const SimSession &s : *shared) {
					if (s.entry.id == request.id) {
						// strcpy checks no length, so the session strings in a test must fit the
						// buffer the caller supplies, terminator included.
						std::strcpy(request.string, s.*field);
						return 0;
					}
				}
				if (!gone_is_no_error)
					return -1;
				// The error query succeeds even for an id that is gone, so its answer cannot show
				// that a session has ended. Only the two path queries fail for such an id.
				std::strcpy(request.string, "NO ERROR");
				return 0;
			};
		};
		driver.on(kGetDevPath, string_of(&SimSession::device_path, false));
		driver.on(kGetBackingFile, string_of(&SimSession::backing_file, false));
		driver.on(kGetSessionError, string_of(&SimSession::error_text, true));
	}
};

// A folder that should not exist, so status finds no agent through it whatever runs on the
// machine. The JSON output repeats the path as state_dir.
constexpr const char *kNoAgentDir = "/nonexistent/zsvctl-state";
constexpr const char *kNoAgentText =
	"no agent running (the driver keeps tracking only while a client holds the control device open)";

// Must agree with the ZSV_VERSION macros that serve_defaults answers with: the text form and the
// four separate numbers come from the same reply.
constexpr const char *kVersionJson =
	"{\"version\":\"4.6.680 build 446\",\"major\":4,\"minor\":6,\"maint\":680,\"build\":446}\n";

TEST_F(ZsvctlCli, ArgumentsDecideExitCodeAndOutput)
{
	struct Case {
		std::vector<std::string> args;
		int exit_code;
		std::string out; // exact, or the start of it when out_is_prefix
		bool out_is_prefix;
		std::string err;
		// Whether any command may be sent to the driver. Usage errors and help must finish without
		// one, so that they also work where the module is not loaded.
		bool reaches_driver;
	};
	const Case cases[] = {
		{{}, kExitUsage, "", false, "zsvctl: no command given (see 'zsvctl --help')\n", false},
		{{"--help"}, kExitOk, "usage: zsvctl <command> [--json] [--help]\n", true, "", false},
		{{"-h"}, kExitOk, "usage: zsvctl <command> [--json] [--help]\n", true, "", false},
		{{"bogus"}, kExitUsage, "", false, "zsvctl: unknown command 'bogus' (see 'zsvctl --help')\n", false},
		{{"version", "--bogus"}, kExitUsage, "", false,
		 "zsvctl version: unknown option '--bogus' (see 'zsvctl version --help')\n", false},
		{{"list", "extra"}, kExitUsage, "", false,
		 "zsvctl list: unexpected argument 'extra' (see 'zsvctl list --help')\n", false},
		{{"status", "--help"}, kExitOk, "usage: zsvctl status [--json] [--state DIR]\n", true, "", false},
		{{"status", "--state"}, kExitUsage, "", false,
		 "zsvctl status: option '--state' needs a value (see 'zsvctl status --help')\n", false},
		{{"list", "--json", "--help"}, kExitOk, "usage: zsvctl list [--json]\n", true, "", false},
		{{"version"}, kExitOk, "zsvdriver 4.6.680 build 446\n", false, "", true},
		{{"version", "--json"}, kExitOk, kVersionJson, false, "", true},
		{{"status", "--state", kNoAgentDir}, kExitOk,
		 "module: loaded\nversion: 4.6.680 build 446\nsessions: 0\nchange tracking: " + std::string(kNoAgentText) + "\n",
		 false, "", true},
		{{"status", "--json", "--state", kNoAgentDir}, kExitOk,
		 "{\"loaded\":true,\"version\":\"4.6.680 build 446\",\"sessions\":[],\"change_tracking\":"
		 "{\"agent\":\"not running\",\"state_dir\":\"/nonexistent/zsvctl-state\"}}\n",
		 false, "", true},
		{{"list"}, kExitOk, "no sessions\n", false, "", true},
		{{"list", "--json"}, kExitOk, "{\"sessions\":[]}\n", false, "", true},
	};
	for (const Case &c : cases) {
		std::string line;
		for (const std::string &arg : c.args)
			line += " " + arg;
		SCOPED_TRACE("zsvctl" + line);
		// The rows share one driver. Without the clear, codes recorded by an earlier row would
		// make a help or usage row look as if it had reached the driver.
		driver.codes.clear();
		Outcome outcome = run(c.args, open);
		EXPECT_EQ(outcome.exit_code, c.exit_code);
		if (c.out_is_prefix)
			EXPECT_EQ(outcome.out.substr(0, c.out.size()), c.out);
		else
			EXPECT_EQ(outcome.out, c.out);
		EXPECT_EQ(outcome.err, c.err);
		EXPECT_EQ(!driver.codes.empty(), c.reaches_driver);
	}
}

// ENXIO on open means the module is not loaded. For status that is an answer, with exit code
// kExitOk; for version and list it is a failure. EACCES says nothing about the module, so status
// fails on it as well.
TEST_F(ZsvctlCli, AnUnreachableDriverIsStatusForStatusAndAFailureElsewhere)
{
	const std::string not_loaded_line =
		"zsvctl: open /dev/zsvdriver failed: error 6 (No such device or address): the zsvdriver module is not loaded\n";
	const std::string denied_line = "zsvctl: open /dev/zsvdriver failed: error 13 (Permission denied)\n";
	struct Case {
		std::vector<std::string> args;
		int error;
		int exit_code;
		std::string out;
		std::string err;
	};
	const Case cases[] = {
		{{"status"}, ENXIO, kExitOk, "module: not loaded\n", ""},
		{{"status", "--json"}, ENXIO, kExitOk, "{\"loaded\":false}\n", ""},
		{{"version"}, ENXIO, kExitFailure, "", not_loaded_line},
		{{"list", "--json"}, ENXIO, kExitFailure,
		 "{\"result\":\"failed\",\"error\":\"open /dev/zsvdriver failed: error 6 (No such device or address): the "
		 "zsvdriver module is not loaded\"}\n",
		 not_loaded_line},
		{{"status"}, EACCES, kExitFailure, "", denied_line},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args[0] + " with open error " + std::to_string(c.error));
		// Only ENXIO comes with a detail. The EACCES row passes an empty one and so checks that
		// the message then ends after the error text, with no colon left hanging.
		Outcome outcome =
			run(c.args, failing_open(c.error, c.error == ENXIO ? "the zsvdriver module is not loaded" : ""));
		EXPECT_EQ(outcome.exit_code, c.exit_code);
		EXPECT_EQ(outcome.out, c.out);
		EXPECT_EQ(outcome.err, c.err);
	}
}

TEST_F(ZsvctlCli, ARefusedCommandIsOneLineNamingIt)
{
	struct Case {
		std::vector<std::string> args;
		// A reference to one of the command constants, not a copy; the loop uses it both to
		// install the refusal and to take the name expected in the message.
		const Command &refused;
	};
	// The rows refuse commands at different steps: status is stopped at the version or at the
	// session count, list at the count or at the list itself. The message must name the step that
	// failed, not the subcommand the user typed.
	const Case cases[] = {
		{{"version"}, kGetVersion},
		{{"status"}, kGetVersion},
		{{"status", "--json"}, kGetZVListCount},
		{{"list"}, kGetZVListCount},
		{{"list", "--json"}, kGetZVList2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.refused.name) + " refused during " + c.args[0]);
		// A fresh driver drops the refusal set by the previous row. The defaults must come first
		// and the refusal after them, since both set an answer for the same command and the
		// refusal has to win.
		driver = FakeDriver();
		serve_defaults();
		// The expected message shows how -1 is read: as error 1, "Operation not permitted".
		driver.on(c.refused, [](void *) { return -1L; });
		Outcome outcome = run(c.args, open);
		const std::string message = std::string(c.refused.name) + " failed: error 1 (Operation not permitted)";
		EXPECT_EQ(outcome.exit_code, kExitFailure);
		// With --json a script reads the failure on stdout too.
		EXPECT_EQ(outcome.out, c.args.back() == "--json" ? "{\"result\":\"failed\",\"error\":\"" + message + "\"}\n" : "");
		EXPECT_EQ(outcome.err, "zsvctl: " + message + "\n");
	}
}

// Builds a list entry whose times are the same for all sessions, so the expected texts differ only
// in id, block size, mode and error. Fields not set here are zero.
session_list entry(int id, unsigned long block_size, int mode, bool error)
{
	session_list e{};
	e.id = id;
	e.time = 1766402405; // 2025-12-22T11:20:05Z
	e.block_size = block_size;
	e.sec_get_freez = 0;
	// Small nanosecond values test the zero padding to nine digits: 0 s and 1500 ns must print as
	// 0.000001500s, 2 s and 30 ns as 2.000000030s.
	e.nsec_get_freez = 1500;
	e.sec_froze = 2;
	e.nsec_froze = 30;
	e.mode = mode;
	e.error = error;
	return e;
}

// The sessions of ZsvctlList as list and status show them.
constexpr const char *kSessionsText = "zsv1\n"
				      "  device path:    /dev/sdb1\n"
				      "  backing file:   /var/tmp/b.cow\n"
				      "  block size:     4096\n"
				      "  snapshot time:  2025-12-22T11:20:05Z\n"
				      "  freeze wait:    0.000001500s\n"
				      "  frozen for:     2.000000030s\n"
				      "  mode:           CTS|USER_SPACE_FILE\n"
				      "  tracks changes: yes\n"
				      "  error:          none\n"
				      "zsv3\n"
				      "  device path:    /dev/vdc\n"
				      "  backing file:   /b \"q\"\n"
				      "  block size:     1024\n"
				      "  snapshot time:  2025-12-22T11:20:05Z\n"
				      "  freeze wait:    0.000001500s\n"
				      "  frozen for:     2.000000030s\n"
				      "  mode:           USER_SPACE_FILE|0x8\n"
				      "  tracks changes: no\n"
				      "  error:          FILE ERROR\n";

// A fragment without the outer braces, because list wraps it alone and status places it among
// other keys. Mode 5 is 1 + 4, CTS and USER_SPACE_FILE; mode 12 is 4 + 8, where 8 has no name and
// appears as "0x8". The text form writes "none" for no error, while here error_text is empty.
constexpr const char *kSessionsJson =
	"\"sessions\":["
	"{\"id\":1,\"snapshot_device\":\"zsv1\",\"device_path\":\"/dev/sdb1\",\"backing_file\":\"/var/tmp/b.cow\","
	"\"block_size\":4096,\"time\":1766402405,\"time_utc\":\"2025-12-22T11:20:05Z\","
	"\"get_freeze\":{\"sec\":0,\"nsec\":1500},\"froze\":{\"sec\":2,\"nsec\":30},"
	"\"mode\":5,\"mode_names\":[\"CTS\",\"USER_SPACE_FILE\"],\"tracks_changes\":true,\"error\":false,"
	"\"error_text\":\"\"},"
	"{\"id\":3,\"snapshot_device\":\"zsv3\",\"device_path\":\"/dev/vdc\",\"backing_file\":\"/b \\\"q\\\"\","
	"\"block_size\":1024,\"time\":1766402405,\"time_utc\":\"2025-12-22T11:20:05Z\","
	"\"get_freeze\":{\"sec\":0,\"nsec\":1500},\"froze\":{\"sec\":2,\"nsec\":30},"
	"\"mode\":12,\"mode_names\":[\"USER_SPACE_FILE\",\"0x8\"],\"tracks_changes\":false,\"error\":true,"
	"\"error_text\":\"FILE ERROR\"}"
	"]";

struct ZsvctlList : ZsvctlCli {
	ZsvctlList()
	{
		// The driver's file names end in ".cow_zsv" and the session id, and the output must drop
		// that ending once: "/var/tmp/b.cow.cow_zsv1" becomes "/var/tmp/b.cow", keeping the user's
		// own ".cow". The second name has blanks and quotes to test JSON escaping. The final 1
		// adds a session, id 200, that is listed but already gone.
		serve_sessions({{entry(1, 4096, CTS | USER_SPACE_FILE, false), "/dev/sdb1", "/var/tmp/b.cow.cow_zsv1", ""},
				{entry(3, 1024, USER_SPACE_FILE | 8, true), "/dev/vdc", "/b \"q\".cow_zsv3", "FILE ERROR"}},
			       1);
	}
};

// Session 200 is in the driver's list, but its path queries fail. It must be left out without an
// error: exit code kExitOk, empty stderr and only zsv1 and zsv3 shown.
TEST_F(ZsvctlList, TextShowsEverySessionThatStillRuns)
{
	Outcome outcome = run({"list"}, open);
	EXPECT_EQ(outcome.exit_code, kExitOk);
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, std::string(kSessionsText));
}

TEST_F(ZsvctlList, JsonHasOneObjectPerSession)
{
	Outcome outcome = run({"list", "--json"}, open);
	EXPECT_EQ(outcome.exit_code, kExitOk);
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, "{" + std::string(kSessionsJson) + "}\n");
}

// The driver counts 3 sessions, yet status must print "sessions: 2": the number comes from the
// sessions that could still be read, so it agrees with the entries below it.
TEST_F(ZsvctlList, StatusShowsTheSessionsAsListDoes)
{
	Outcome text = run({"status", "--state", kNoAgentDir}, open);
	EXPECT_EQ(text.exit_code, kExitOk);
	EXPECT_EQ(text.err, "");
	EXPECT_EQ(text.out, "module: loaded\nversion: 4.6.680 build 446\nsessions: 2\n" + std::string(kSessionsText) +
				    "change tracking: " + kNoAgentText + "\n");
	Outcome json = run({"status", "--json", "--state", kNoAgentDir}, open);
	EXPECT_EQ(json.exit_code, kExitOk);
	EXPECT_EQ(json.err, "");
	EXPECT_EQ(json.out, "{\"loaded\":true,\"version\":\"4.6.680 build 446\"," + std::string(kSessionsJson) +
				    ",\"change_tracking\":{\"agent\":\"not running\",\"state_dir\":\"" + kNoAgentDir + "\"}}\n");
}

// An agent's socket in a folder of its own that answers every request with one line and
// keeps the requests it was sent.
class FakeAgent {
public:
	// Binds and listens before the thread starts, so a client can connect as soon as the
	// constructor returns, even if serve has not reached accept yet. When a step fails it returns
	// without a thread, which listening() reports.
	explicit FakeAgent(std::string answer) : answer_(std::move(answer))
	{
		char dir[] = "/tmp/zsvctl-agent-XXXXXX";
		if (!::mkdtemp(dir))
			return;
		dir_ = dir;
		const std::string path = dir_ + "/agent.sock";
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		// Copies at most one byte less than the array holds; as address was zeroed, the path stays
		// terminated.
		std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
		listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
			return;
		// Started in the constructor's body, when all members exist. In the initialiser list the
		// thread could use lock_ and requests_ before they were built, as they are declared after
		// serving_.
		serving_ = std::thread([this] { serve(); });
	}
	~FakeAgent()
	{
		::shutdown(listener_, SHUT_RDWR); // ends the accept of serve()
		// The thread must be joined before the socket is closed, as serve still uses the
		// descriptor, and before the members die. Destroying a std::thread that is still joinable
		// would end the whole process.
		if (serving_.joinable())
			serving_.join();
		::close(listener_);
		::unlink((dir_ + "/agent.sock").c_str());
		::rmdir(dir_.c_str());
	}
	// The thread exists only if the folder, bind and listen all succeeded, so joinable tells
	// whether setup worked. Tests assert it before they connect.
	bool listening() const { return serving_.joinable(); }
	const std::string &dir() const { return dir_; }
	// Returns a copy made under the lock, because the serving thread may append to the list at the
	// same time.
	std::vector<std::string> requests()
	{
		std::lock_guard<std::mutex> guard(lock_);
		return requests_;
	}

private:
	// Takes one connection at a time: reads a line, records it, sends the answer and closes. It
	// returns when accept fails, which is how the destructor stops it.
	void serve()
	{
		for (;;) {
			const int peer = ::accept(listener_, nullptr, nullptr);
			if (peer < 0)
				return;
			std::string line;
			char c;
			// Reads single bytes so that it stops at the newline. A peer that closes early also
			// ends the loop, and what came so far counts as the request.
			while (::read(peer, &c, 1) == 1 && c != '\n')
				line += c;
			{
				std::lock_guard<std::mutex> guard(lock_);
				// Recorded before the reply is sent, so a client that has its answer can rely on
				// the request being in the list. Without this order the check after the runs could
				// miss the last one.
				requests_.push_back(line);
			}
			const std::string reply = answer_ + "\n";
			EXPECT_EQ(::write(peer, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
			::close(peer);
		}
	}

	std::string answer_;
	std::string dir_;
	int listener_ = -1;
	std::thread serving_;
	std::mutex lock_;
	std::vector<std::string> requests_;
};

TEST_F(ZsvctlCli, StatusTellsTheAgentsChangeTrackingStateAndOnlyAsksForIt)
{
	// The start of the message for an answer that cannot be parsed; the rows append the answer
	// itself. In JSON the problem stands without "agent not reachable: ", which is 21 characters
	// long, hence substr(21) in the rows.
	const std::string unreadable = "agent not reachable: read the agent's status failed: error 71 (Protocol error): "
				       "an answer not understood: ";
	struct Case {
		const char *what;
		std::string answer;
		std::string text;       // after "change tracking: "
		// Begins with a comma because the test puts it directly after the state_dir value; the
		// test adds the closing braces.
		std::string json_tail;  // change_tracking after its state_dir
	};
	const Case cases[] = {
		{"intact", "{\"instance\":\"a1\",\"records\":7,\"losses\":0,\"fetch_error\":\"\",\"devices\":["
			   "{\"device\":\"252:1\",\"epoch\":2,\"changed_units\":3,\"tracking_intact\":true}]}",
		 "agent running, 1 devices, tracking intact",
		 ",\"losses\":0,\"fetch_error\":\"\",\"devices\":[{\"device\":\"252:1\",\"changed_units\":3,"
		 "\"tracking_intact\":true}]"},
		{"lost on two devices, fetch failing",
		 "{ \"instance\" : \"b2\", \"records\": 9, \"losses\": 2, \"fetch_error\": \"fetch \\\"x\\\" failed\\u0009\","
		 " \"devices\": [{\"device\":\"252:1\",\"epoch\":1,\"changed_units\":0,\"tracking_intact\":false},"
		 "{\"device\":\"8:16\",\"epoch\":4,\"changed_units\":12,\"tracking_intact\":true},"
		 "{\"device\":\"8:17\",\"epoch\":1,\"changed_units\":1,\"tracking_intact\":false}] }",
		 "agent running, 3 devices, tracking lost since the last backup of 252:1, 8:17 (their next backups are "
		 "full); its last fetch failed: fetch \"x\" failed\t",
		 ",\"losses\":2,\"fetch_error\":\"fetch \\\"x\\\" failed\\t\",\"devices\":["
		 "{\"device\":\"252:1\",\"changed_units\":0,\"tracking_intact\":false},"
		 "{\"device\":\"8:16\",\"changed_units\":12,\"tracking_intact\":true},"
		 "{\"device\":\"8:17\",\"changed_units\":1,\"tracking_intact\":false}]"},
		{"devices named by their file systems",
		 "{\"losses\":1,\"fetch_error\":\"\",\"devices\":["
		 "{\"device\":\"253:0\",\"epoch\":1,\"changed_units\":0,\"tracking_intact\":false,"
		 "\"name\":\"uuid:3e6be9de-8139-11d1-9106-a43f08d823a6\"},"
		 "{\"device\":\"8:17\",\"epoch\":1,\"changed_units\":1,\"tracking_intact\":false,\"name\":\"8:17\"}]}",
		 "agent running, 2 devices, tracking lost since the last backup of uuid:3e6be9de-8139-11d1-9106-a43f08d823a6, "
		 "8:17 (their next backups are full)",
		 ",\"losses\":1,\"fetch_error\":\"\",\"devices\":["
		 "{\"device\":\"253:0\",\"name\":\"uuid:3e6be9de-8139-11d1-9106-a43f08d823a6\",\"changed_units\":0,"
		 "\"tracking_intact\":false},"
		 "{\"device\":\"8:17\",\"changed_units\":1,\"tracking_intact\":false}]"},
		{"refused", "error only root may ask",
		 "agent not reachable: ask the agent failed: error 22 (Invalid argument): only root may ask",
		 ",\"problem\":\"ask the agent failed: error 22 (Invalid argument): only root may ask\""},
		{"cut short", "{\"losses\":0,\"fetch_error\":\"\",\"devices\":[",
		 unreadable + "{\"losses\":0,\"fetch_error\":\"\",\"devices\":[",
		 ",\"problem\":\"" + unreadable.substr(21) + "{\\\"losses\\\":0,\\\"fetch_error\\\":\\\"\\\",\\\"devices\\\":[\""},
		{"a number as text", "{\"losses\":\"0\",\"fetch_error\":\"\",\"devices\":[]}",
		 unreadable + "{\"losses\":\"0\",\"fetch_error\":\"\",\"devices\":[]}",
		 ",\"problem\":\"" + unreadable.substr(21) + "{\\\"losses\\\":\\\"0\\\",\\\"fetch_error\\\":\\\"\\\",\\\"devices\\\":[]}\""},
		{"a device without its state", "{\"losses\":0,\"fetch_error\":\"\",\"devices\":[{\"device\":\"8:1\"}]} ",
		 unreadable + "{\"losses\":0,\"fetch_error\":\"\",\"devices\":[{\"device\":\"8:1\"}]} ",
		 ",\"problem\":\"" + unreadable.substr(21) +
			 "{\\\"losses\\\":0,\\\"fetch_error\\\":\\\"\\\",\\\"devices\\\":[{\\\"device\\\":\\\"8:1\\\"}]} \""},
		{"more after the object", "{\"losses\":0,\"fetch_error\":\"\",\"devices\":[]} x",
		 unreadable + "{\"losses\":0,\"fetch_error\":\"\",\"devices\":[]} x",
		 ",\"problem\":\"" + unreadable.substr(21) + "{\\\"losses\\\":0,\\\"fetch_error\\\":\\\"\\\",\\\"devices\\\":[]} x\""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		FakeAgent agent(c.answer);
		ASSERT_TRUE(agent.listening());
		// Taken from the expected text, so a row need not say it twice. A refusal and an
		// unreadable answer both count as "unreachable" in JSON.
		const bool running = c.text.starts_with("agent running");
		Outcome text = run({"status", "--state", agent.dir()}, open);
		// Trouble with the agent is part of the report, not a failure of status: the exit code is
		// kExitOk and stderr stays empty in the refused and malformed rows too.
		EXPECT_EQ(text.exit_code, kExitOk);
		EXPECT_EQ(text.err, "");
		EXPECT_EQ(text.out, "module: loaded\nversion: 4.6.680 build 446\nsessions: 0\nchange tracking: " + c.text + "\n");
		Outcome json = run({"status", "--state", agent.dir(), "--json"}, open);
		EXPECT_EQ(json.exit_code, kExitOk);
		EXPECT_EQ(json.err, "");
		EXPECT_EQ(json.out, "{\"loaded\":true,\"version\":\"4.6.680 build 446\",\"sessions\":[],\"change_tracking\":"
				    "{\"agent\":\"" + std::string(running ? "running" : "unreachable") + "\",\"state_dir\":\"" +
					    agent.dir() + "\"" + c.json_tail + "}}\n");
		// Status must not take change records from the agent: a cut or drain would.
		EXPECT_EQ(agent.requests(), (std::vector<std::string>{"status", "status"}));
	}
}

} // namespace
} // namespace zsv
