// zsvctl_snapshot_commands_test.cpp: the command lines of snapshot, backup, verify, mount
// and agent: what each hands to its workflow, and the one-line usage errors (exit code 2)
// that stop a wrong one before anything runs.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/client/transport.h"
#include "tools/zsvctl/zsvctl_cli.h"

namespace zsv {
namespace {

// Records what the command line handed over, in one line per call.
struct RecordingWorkflows {
	// One entry per workflow call, in order, so comparing the whole vector also catches a workflow
	// that ran twice or not at all.
	std::vector<std::string> calls;
	// The returned functions keep a pointer to this object, so it must outlive every use of the
	// table and must not be moved in between.
	Workflows table()
	{
		auto record = [this](std::string call) {
			calls.push_back(std::move(call));
			// The value differs from the 2 of a usage error, so a row expecting 7 passes only if
			// the workflow's own result came back.
			return 7; // passed through as zsvctl's exit code
		};
		return {
			[record](const SnapshotOptions &o, std::ostream &, std::ostream &) {
				// The "--" is written even for an empty command, and each argument follows after
				// one space, so COMMAND's own "--" shows up as a second one.
				std::string call = "snapshot " + o.device + " cow=" + o.cow_file + (o.change_tracking ? " cts" : "") + " --";
				for (const std::string &arg : o.command)
					call += " " + arg;
				return record(call);
			},
			[record](const BackupOptions &o, std::ostream &, std::ostream &) {
				// The paths are always written, so an option not given shows as "cow=" or "state="
				// with nothing behind it. Flags appear only when set and in this fixed order,
				// whatever their order on the command line: "--json /dev/vdb1 /i --incremental" is
				// recorded as "... incremental json". A keep of 0 stands for no --keep and is left
				// out.
				return record("backup " + o.device + " " + o.image + " cow=" + o.cow_file + " state=" + o.state_dir +
					      (o.incremental ? " incremental" : "") + (o.no_fallback ? " no-fallback" : "") +
					      (o.verify ? " verify" : "") + (o.json ? " json" : "") +
					      (o.keep ? " keep=" + std::to_string(o.keep) : ""));
			},
			[record](const VerifyOptions &o, std::ostream &, std::ostream &) {
				return record("verify " + o.image + " against=" + o.against + " cow=" + o.cow_file +
					      (o.json ? " json" : ""));
			},
			[record](const MountOptions &o, std::ostream &, std::ostream &) {
				// The id arrives as a number already parsed from the text, and is turned back into
				// text for the record.
				return record("mount " + std::to_string(o.id) + " " + o.dir);
			},
			[record](const AgentOptions &o, std::ostream &, std::ostream &) {
				return record("agent state=" + o.state_dir + (o.status ? " status" : ""));
			},
			[record](const RestoreOptions &o, std::ostream &, std::ostream &) {
				return record("restore " + o.image + " " + o.device + (o.json ? " json" : ""));
			},
		};
	}
};

// A row is one of two kinds: accepted, with code 7, a recorded call and no error text, or refused,
// with code 2, no call and one error line.
struct Case {
	std::vector<std::string> args;
	int exit_code;
	std::string call; // what the workflow got; empty when none ran
	std::string err;
};

TEST(SnapshotCommands, ArgumentsReachTheirWorkflowOrAreRefused)
{
	// Ranges are checked on both sides of their limits: --keep takes 99 but refuses 0 and 100, and
	// a mount ID takes 255 but refuses 0 and 256. Text that is no number gets the same message as
	// a number out of range. In the first row only the first "--" separates, so tar still receives
	// its own.
	const Case cases[] = {
		{{"snapshot", "/dev/vdb1", "--cow", "/var/tmp/c", "--", "tar", "-c", "--", "x"}, 7,
		 "snapshot /dev/vdb1 cow=/var/tmp/c -- tar -c -- x", ""},
		{{"snapshot", "--cts", "/dev/vdb1", "--cow", "/c", "--", "true"}, 7, "snapshot /dev/vdb1 cow=/c cts -- true", ""},
		{{"snapshot", "/dev/vdb1", "--", "true"}, 2, "",
		 "zsvctl snapshot: missing '--cow FILE' (see 'zsvctl snapshot --help')\n"},
		{{"snapshot", "/dev/vdb1", "--cow", "/c"}, 2, "",
		 "zsvctl snapshot: missing '-- COMMAND' (see 'zsvctl snapshot --help')\n"},
		{{"snapshot", "--cow", "/c", "--", "true"}, 2, "",
		 "zsvctl snapshot: missing DEVICE (see 'zsvctl snapshot --help')\n"},
		{{"snapshot", "/dev/vdb1", "--cow"}, 2, "",
		 "zsvctl snapshot: option '--cow' needs a value (see 'zsvctl snapshot --help')\n"},
		{{"snapshot", "/dev/vdb1", "/dev/vdc1", "--cow", "/c", "--", "true"}, 2, "",
		 "zsvctl snapshot: unexpected argument '/dev/vdc1' (see 'zsvctl snapshot --help')\n"},
		{{"backup", "/dev/vdb1", "/srv/vdb1.img"}, 7, "backup /dev/vdb1 /srv/vdb1.img cow= state=", ""},
		{{"backup", "/dev/vdb1", "/srv/vdb1.img", "--cow", "/c"}, 7, "backup /dev/vdb1 /srv/vdb1.img cow=/c state=", ""},
		{{"backup", "--incremental", "/dev/vdb1", "/i", "--state", "/run/a", "--verify"}, 7,
		 "backup /dev/vdb1 /i cow= state=/run/a incremental verify", ""},
		{{"backup", "--json", "/dev/vdb1", "/i", "--incremental"}, 7, "backup /dev/vdb1 /i cow= state= incremental json", ""},
		{{"backup", "--incremental", "--no-fallback", "/dev/vdb1", "/i"}, 7,
		 "backup /dev/vdb1 /i cow= state= incremental no-fallback", ""},
		{{"backup", "/dev/vdb1", "/i", "--keep", "7"}, 7, "backup /dev/vdb1 /i cow= state= keep=7", ""},
		{{"backup", "/dev/vdb1", "/i", "--keep", "99"}, 7, "backup /dev/vdb1 /i cow= state= keep=99", ""},
		{{"backup", "/dev/vdb1", "/i", "--keep", "0"}, 2, "",
		 "zsvctl backup: '--keep' needs a number of versions from 1 to 99, not '0' (see 'zsvctl backup --help')\n"},
		{{"backup", "/dev/vdb1", "/i", "--keep", "100"}, 2, "",
		 "zsvctl backup: '--keep' needs a number of versions from 1 to 99, not '100' (see 'zsvctl backup --help')\n"},
		{{"backup", "/dev/vdb1", "/i", "--keep", "x"}, 2, "",
		 "zsvctl backup: '--keep' needs a number of versions from 1 to 99, not 'x' (see 'zsvctl backup --help')\n"},
		{{"backup", "--no-fallback", "/dev/vdb1", "/i"}, 2, "",
		 "zsvctl backup: '--no-fallback' needs '--incremental' (see 'zsvctl backup --help')\n"},
		{{"backup", "/dev/vdb1", "/i", "--state"}, 2, "",
		 "zsvctl backup: option '--state' needs a value (see 'zsvctl backup --help')\n"},
		{{"restore", "/b/vol.img", "/dev/vdd"}, 7, "restore /b/vol.img /dev/vdd", ""},
		{{"restore", "--json", "/b/vol.img", "/dev/vdd"}, 7, "restore /b/vol.img /dev/vdd json", ""},
		{{"restore", "/b/vol.img"}, 2, "", "zsvctl restore: missing DEVICE (see 'zsvctl restore --help')\n"},
		{{"agent"}, 7, "agent state=", ""},
		{{"agent", "--state", "/run/a", "--status"}, 7, "agent state=/run/a status", ""},
		{{"agent", "/run/a"}, 2, "", "zsvctl agent: unexpected argument '/run/a' (see 'zsvctl agent --help')\n"},
		{{"backup", "/dev/vdb1"}, 2, "", "zsvctl backup: missing IMAGE (see 'zsvctl backup --help')\n"},
		{{"backup", "/dev/vdb1", "/i", "--cts"}, 2, "",
		 "zsvctl backup: unknown option '--cts' (see 'zsvctl backup --help')\n"},
		{{"verify", "/srv/vdb1.img"}, 7, "verify /srv/vdb1.img against= cow=", ""},
		{{"verify", "/i", "--against", "/dev/vdb1", "--cow", "/c"}, 7, "verify /i against=/dev/vdb1 cow=/c", ""},
		{{"verify", "/i", "--json"}, 7, "verify /i against= cow= json", ""},
		{{"verify", "/i", "--cow", "/c"}, 2, "",
		 "zsvctl verify: '--cow' needs '--against DEVICE' (see 'zsvctl verify --help')\n"},
		{{"verify"}, 2, "", "zsvctl verify: missing IMAGE (see 'zsvctl verify --help')\n"},
		{{"mount", "3", "/mnt/snap"}, 7, "mount 3 /mnt/snap", ""},
		{{"mount", "255", "/m"}, 7, "mount 255 /m", ""},
		{{"mount", "0", "/m"}, 2, "",
		 "zsvctl mount: ID must be a session id from 1 to 255, not '0' (see 'zsvctl mount --help')\n"},
		{{"mount", "256", "/m"}, 2, "",
		 "zsvctl mount: ID must be a session id from 1 to 255, not '256' (see 'zsvctl mount --help')\n"},
		{{"mount", "zsv1", "/m"}, 2, "",
		 "zsvctl mount: ID must be a session id from 1 to 255, not 'zsv1' (see 'zsvctl mount --help')\n"},
		{{"mount", "1"}, 2, "", "zsvctl mount: missing DIR (see 'zsvctl mount --help')\n"},
	};
	// This opener yields an error instead of a transport, so every row has to reach its outcome
	// without a driver connection.
	TransportOpener no_driver = []() -> Result<std::unique_ptr<Transport>> {
		return ClientError{"open /dev/zsvdriver", kDriverNotLoaded, kDriverNotLoadedText};
	};
	for (const Case &c : cases) {
		std::string line;
		for (const std::string &arg : c.args)
			line += arg + " ";
		SCOPED_TRACE(line);
		// A fresh recorder for each row keeps the calls of earlier rows out of the comparison.
		RecordingWorkflows recorded;
		std::ostringstream out, err;
		EXPECT_EQ(run_zsvctl(c.args, no_driver, recorded.table(), out, err), c.exit_code);
		// A refused row expects a vector with no entries, not one holding an empty string, which
		// would mean that a workflow had run.
		EXPECT_EQ(recorded.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
		EXPECT_EQ(err.str(), c.err);
		// The recorders ignore their streams and no refused row uses --json, so standard output
		// stays empty throughout.
		EXPECT_EQ(out.str(), "");
	}
}

TEST(SnapshotCommands, EachHasHelpAndTheOverviewNamesThem)
{
	struct HelpCase {
		std::vector<std::string> args;
		// An empty string marks the row where zsvctl must run the workflow instead of printing
		// help.
		const char *first_line;
	};
	const HelpCase cases[] = {
		{{"snapshot", "--help"}, "usage: zsvctl snapshot DEVICE --cow FILE [--cts] -- COMMAND [ARG...]"},
		{{"backup", "-h"}, "usage: zsvctl backup [--incremental [--no-fallback]] DEVICE IMAGE [--keep N] [--cow FILE] [--state DIR] "
			       "[--verify] "
			       "[--json]"},
		{{"agent", "--help"}, "usage: zsvctl agent [--state DIR] [--status]"},
		{{"verify", "/i", "--help"}, "usage: zsvctl verify IMAGE [--against DEVICE [--cow FILE]] [--json]"},
		{{"mount", "--help"}, "usage: zsvctl mount ID DIR"},
		// After "--" everything is COMMAND's, its --help included.
		{{"snapshot", "/d", "--cow", "/c", "--", "--help"}, ""},
	};
	for (const HelpCase &c : cases) {
		RecordingWorkflows recorded;
		std::ostringstream out, err;
		// The opener is left empty, since printing help must not need a transport.
		const int code = run_zsvctl(c.args, {}, recorded.table(), out, err);
		if (!*c.first_line) {
			EXPECT_EQ(code, 7);
			// The --help behind "--" has to arrive as COMMAND itself, not be taken as a request
			// for snapshot's help.
			EXPECT_EQ(recorded.calls, std::vector<std::string>{"snapshot /d cow=/c -- --help"});
			continue;
		}
		EXPECT_EQ(code, kExitOk);
		// Only the usage line is compared, so the rest of the help can change freely. Without a
		// newline, find() gives npos and substr() takes the whole text.
		EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.first_line);
		// Asking for help must not start the workflow, even when a valid argument comes first, as
		// in "verify /i --help".
		EXPECT_TRUE(recorded.calls.empty());
	}
	std::ostringstream out, err;
	// The temporary recorder lives until the end of the full expression, so the pointer held by
	// its table stays valid during the call.
	ASSERT_EQ(run_zsvctl({"--help"}, {}, RecordingWorkflows{}.table(), out, err), kExitOk);
	// The line break, the indent and the padding to a common width tie each match to an entry in
	// the command list, so a mention of the name elsewhere in the text does not count.
	for (const char *name : {"\n  snapshot  ", "\n  backup    ", "\n  verify    ", "\n  mount     ", "\n  agent     "})
		EXPECT_NE(out.str().find(name), std::string::npos) << name;
}

} // namespace
} // namespace zsv
