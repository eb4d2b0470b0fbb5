// zsvctl_sim_test.cpp: zsvctl run against the whole driver in the user-space kernel, with
// the module loaded and without it.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/sim.h"
#include "tools/client_sim/sim_transport.h"
#include "tools/zsvctl/zsvctl_cli.h"
#include "zsvctl_in_sim.h"

namespace zsv {
namespace {

// Each test puts the simulated kernel in a known state with sim::reset(), which must return an
// empty string, then feeds a table of command lines through zsvctl() and compares exit code,
// standard output and standard error exactly. Only the first test loads the module, and it does so
// before its table and unloads it after. The tests share the one simulated kernel, so each ends
// with another reset that must also come back empty.
struct Case {
	std::vector<std::string> args;
	int exit_code;
	// Borrowed pointers: a row built from a std::string's c_str() needs that string to outlive the
	// table, as not_loaded_json and usage.out do.
	const char *out;
	const char *err;
};

void expect_runs(const Case &c)
{
	// args[0] is read unconditionally, so a row needs at least one argument. A failure in
	// {"version", "--json"} is labelled "version --json".
	SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
	Outcome outcome = zsvctl(c.args);
	EXPECT_EQ(outcome.exit_code, c.exit_code);
	EXPECT_EQ(outcome.out, c.out);
	EXPECT_EQ(outcome.err, c.err);
}

TEST(ZsvctlInSim, WithTheModuleLoaded)
{
	ASSERT_EQ(sim::reset(), "");
	ASSERT_EQ(sim::load_module(), 0);
	const Case cases[] = {
		{{"version"}, kExitOk, "zsvdriver 4.6.680 build 446\n", ""},
		{{"version", "--json"}, kExitOk,
		 "{\"version\":\"4.6.680 build 446\",\"major\":4,\"minor\":6,\"maint\":680,\"build\":446}\n", ""},
		{{"status", "--state", "/nonexistent/zsvctl-state"}, kExitOk,
		 "module: loaded\nversion: 4.6.680 build 446\nsessions: 0\nchange tracking: no agent running (the driver "
		 "keeps tracking only while a client holds the control device open)\n",
		 ""},
		{{"list"}, kExitOk, "no sessions\n", ""},
		{{"list", "--json"}, kExitOk, "{\"sessions\":[]}\n", ""},
	};
	for (const Case &c : cases)
		expect_runs(c);
	EXPECT_EQ(sim::unload_module(), 0) << "zsvctl must close the control device after each run";
	EXPECT_EQ(sim::reset(), "");
}

TEST(ZsvctlInSim, WithoutTheModule)
{
	ASSERT_EQ(sim::reset(), "");
	const char *not_loaded = "zsvctl: open the sim's control device failed: error 6 (No such device or address): "
				 "the zsvdriver module is not loaded\n";
	// With --json the error goes to standard output without the "zsvctl: " prefix, while the plain
	// line still goes to standard error.
	const std::string not_loaded_json = "{\"result\":\"failed\",\"error\":\"open the sim's control device failed: "
					    "error 6 (No such device or address): the zsvdriver module is not loaded\"}\n";
	// For status a missing module is an answer, so it exits with kExitOk; version and list need
	// the driver and fail.
	const Case cases[] = {
		{{"status"}, kExitOk, "module: not loaded\n", ""},
		{{"status", "--json"}, kExitOk, "{\"loaded\":false}\n", ""},
		{{"version"}, kExitFailure, "", not_loaded},
		{{"list"}, kExitFailure, "", not_loaded},
		{{"version", "--json"}, kExitFailure, not_loaded_json.c_str(), not_loaded},
	};
	for (const Case &c : cases)
		expect_runs(c);
	EXPECT_EQ(sim::reset(), "");
}

// zsvctl's own version and its help need no driver: they work with the module loaded or not.
TEST(ZsvctlInSim, ItsOwnVersionAndHelpNeedNoDriver)
{
	ASSERT_EQ(sim::reset(), "");
	// The captured text becomes the expected output of the "help" row, so both spellings must
	// print the same without the wording being fixed here.
	Outcome usage = zsvctl({"--help"});
	ASSERT_EQ(usage.exit_code, kExitOk);
	Outcome backup_help = zsvctl({"backup", "--help"});
	ASSERT_EQ(backup_help.exit_code, kExitOk);
	const Case cases[] = {
		{{"--version"}, kExitOk, "zsvctl 4.6.680 build 446\n", ""},
		{{"help"}, kExitOk, usage.out.c_str(), ""},
		{{"help", "backup"}, kExitOk, backup_help.out.c_str(), ""},
		{{"help", "restart"}, kExitUsage, "", "zsvctl help: unknown command 'restart' (see 'zsvctl help --help')\n"},
		{{"--version", "x"}, kExitUsage, "", "zsvctl: unexpected argument 'x' (see 'zsvctl --help')\n"},
		// a wrong command line with --json says so as JSON too
		{{"list", "--json", "extra"}, kExitUsage, "{\"result\":\"failed\",\"error\":\"unexpected argument 'extra'\"}\n",
		 "zsvctl list: unexpected argument 'extra' (see 'zsvctl list --help')\n"},
		{{"backup", "--json", "--no-fallback", "/dev/vdb1", "/i"}, kExitUsage,
		 "{\"result\":\"failed\",\"error\":\"'--no-fallback' needs '--incremental'\"}\n",
		 "zsvctl backup: '--no-fallback' needs '--incremental' (see 'zsvctl backup --help')\n"},
		// a --json of COMMAND is COMMAND's
		{{"snapshot", "/dev/vdb1", "--", "tool", "--json"}, kExitUsage, "",
		 "zsvctl snapshot: missing '--cow FILE' (see 'zsvctl snapshot --help')\n"},
	};
	for (const Case &c : cases)
		expect_runs(c);
	// The table compares the help only with itself, so these searches check that it has real
	// content.
	EXPECT_NE(usage.out.find("zsvctl help [<command>]"), std::string::npos) << usage.out;
	EXPECT_NE(usage.out.find("zsvctl --version"), std::string::npos) << usage.out;
	EXPECT_EQ(sim::reset(), "");
}

} // namespace
} // namespace zsv
