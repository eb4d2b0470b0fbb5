// zsvctl_cli.cpp: zsvctl's subcommands, their command lines and help; version, status
// (sessions and change-tracking state) and list with their text and JSON output. The
// subcommands on a snapshot are handed to the workflows once their arguments are right.
#include "tools/zsvctl/zsvctl_cli.h"

#include <cstdlib>
#include <map>
#include <span>
#include <string_view>

#include "driver/zsvdriver.h"
#include "tools/zsvctl/agent.h"
#include "tools/client/client.h"
#include "tools/zsvctl/display.h"
#include "tools/zsvctl/json_writer.h"
#include "tools/zsvctl/session_report.h"

namespace zsv {
namespace {

// What a subcommand's runner gets besides its parsed arguments. Apart from json it holds
// references, so it must not outlive the run_zsvctl call that builds it on its stack. The
// functions that talk to the driver themselves use open_transport; the runners for snapshots,
// images and the agent use workflows instead.
struct Context {
	const TransportOpener &open_transport;
	std::ostream &out;
	std::ostream &err;
	bool json;
	const Workflows &workflows;
};

// A failure as one JSON object, for scripts that read --json output.
void write_failure_json(std::ostream &out, const std::string &message)
{
	JsonWriter json(out);
	json.begin_object();
	json.key("result").value("failed");
	json.key("error").value(message);
	json.end_object();
	out << '\n';
}

// Turns a driver or transport error into an exit code. The text line goes to err in both modes;
// with --json a failure object goes to out as well, so a script reading out still gets one line of
// JSON. Callers must not have written to out yet, or that line would follow half an answer.
int fail(const Context &context, const ClientError &error)
{
	context.err << "zsvctl: " << error.message() << '\n';
	if (context.json)
		write_failure_json(context.out, error.message());
	return kExitFailure;
}

// Adds a member to the object the caller has open. The two parts stay separate integers, so no
// precision is lost to a fraction; the text output uses format_interval instead. The braces in
// std::uint64_t{...} compile only if the conversion cannot narrow.
void write_interval(JsonWriter &json, std::string_view name, const Interval &interval)
{
	json.key(name).begin_object();
	json.key("sec").value(std::uint64_t{interval.sec});
	json.key("nsec").value(std::uint64_t{interval.nsec});
	json.end_object();
}

int run_version(const Context &context)
{
	// The transport is opened anew for each command. It is declared before client, so it is
	// destroyed after it, and client never sees the object it was built on disappear.
	Result<std::unique_ptr<Transport>> transport = context.open_transport();
	if (!transport.ok())
		return fail(context, transport.error());
	Client client(*transport.value());
	Result<VersionInfo> version = client.get_version();
	if (!version.ok())
		return fail(context, version.error());
	const VersionInfo &v = version.value();
	if (context.json) {
		JsonWriter json(context.out);
		json.begin_object();
		json.key("version").value(v.text());
		json.key("major").value(v.major);
		json.key("minor").value(v.minor);
		json.key("maint").value(v.maint);
		json.key("build").value(v.build);
		json.end_object();
		context.out << '\n';
	} else {
		context.out << "zsvdriver " << v.text() << '\n';
	}
	return kExitOk;
}

// Tells three cases apart for the text output: no error, an error with a recorded reason, and an
// error flag whose reason is empty. The last gets a phrase of its own, since an empty column would
// look like no answer. The JSON output gives the flag and the text as two members instead.
std::string error_column(const SessionReport &report)
{
	if (!report.entry.error)
		return "none";
	return report.error_text.empty() ? "marked in error, no reason recorded" : report.error_text;
}

// The mode is a set of bits, so CTS is masked out rather than compared: a session with other bits
// set beside it still counts as tracking.
bool tracks_changes(const SessionEntry &entry) { return (entry.mode & CTS) != 0; }

// Writes one session as a complete object, for use inside an array. Values that a script may want
// to compute with are given raw and also readable: time beside time_utc, mode beside mode_names.
// The names are part of the output that scripts read, so renaming a key breaks them.
void write_session_json(JsonWriter &json, const SessionReport &report)
{
	const SessionEntry &entry = report.entry;
	json.begin_object();
	json.key("id").value(std::int64_t{entry.id});
	json.key("snapshot_device").value("zsv" + std::to_string(entry.id));
	json.key("device_path").value(report.device_path);
	json.key("backing_file").value(report.backing_file);
	json.key("block_size").value(std::uint64_t{entry.block_size});
	json.key("time").value(std::uint64_t{entry.time});
	json.key("time_utc").value(format_time(entry.time));
	write_interval(json, "get_freeze", entry.get_freeze);
	write_interval(json, "froze", entry.froze);
	json.key("mode").value(std::int64_t{entry.mode});
	json.key("mode_names").begin_array();
	for (const std::string &name : mode_names(entry.mode))
		json.value(name);
	json.end_array();
	json.key("tracks_changes").value(tracks_changes(entry));
	json.key("error").value(entry.error);
	json.key("error_text").value(report.error_text);
	json.end_object();
}

// Needs an open object in json, because it starts with a key; list and status both call it that
// way. With no sessions it writes an empty array, so the key is there in either case.
void write_sessions_json(JsonWriter &json, std::span<const SessionReport> reports)
{
	json.key("sessions").begin_array();
	for (const SessionReport &report : reports)
		write_session_json(json, report);
	json.end_array();
}

void write_session_text(std::ostream &out, const SessionReport &report)
{
	const SessionEntry &entry = report.entry;
	out << "zsv" << entry.id << '\n'
	    << "  device path:    " << report.device_path << '\n'
	    << "  backing file:   " << report.backing_file << '\n'
	    << "  block size:     " << entry.block_size << '\n'
	    << "  snapshot time:  " << format_time(entry.time) << '\n'
	    << "  freeze wait:    " << format_interval(entry.get_freeze) << '\n'
	    << "  frozen for:     " << format_interval(entry.froze) << '\n'
	    << "  mode:           " << format_mode(entry.mode) << '\n'
	    << "  tracks changes: " << (tracks_changes(entry) ? "yes" : "no") << '\n'
	    << "  error:          " << error_column(report) << '\n';
}

int run_list(const Context &context)
{
	Result<std::unique_ptr<Transport>> transport = context.open_transport();
	if (!transport.ok())
		return fail(context, transport.error());
	Client client(*transport.value());
	Result<std::vector<SessionReport>> reports = report_sessions(client);
	if (!reports.ok())
		return fail(context, reports.error());
	// The reports are complete before anything is printed, so a failing query ends in fail() and
	// never in a partly written list. Having no sessions is a normal answer with exit code 0: an
	// empty array in JSON, a line saying so in text.
	if (context.json) {
		JsonWriter json(context.out);
		json.begin_object();
		write_sessions_json(json, reports.value());
		json.end_object();
		context.out << '\n';
	} else if (reports.value().empty()) {
		context.out << "no sessions\n";
	} else {
		for (const SessionReport &report : reports.value())
			write_session_text(context.out, report);
	}
	return kExitOk;
}

// The devices whose tracking the agent lost since their last backup, joined with ", ".
std::string lost_devices(const AgentReport &agent)
{
	// The separator is chosen by whether names is still empty, not by the position in the list,
	// because intact devices are skipped. With sda1 lost, sdb1 intact and sdc1 lost the result is
	// "sda1, sdc1"; with nothing lost it is empty, which the caller reads as intact.
	std::string names;
	for (const TrackedDevice &device : agent.devices)
		if (!device.tracking_intact)
			names += (names.empty() ? "" : ", ") + device.name;
	return names;
}

std::string change_tracking_text(const AgentReport &agent)
{
	// The two states without a running agent return at once, since the device list and the fetch
	// error are looked at only for a running one. There is no default case, so a compiler that
	// checks switches over enums can point out a new enumerator here.
	switch (agent.reach) {
	case AgentReport::Reach::not_running:
		return "no agent running (the driver keeps tracking only while a client holds the control device open)";
	case AgentReport::Reach::unreachable:
		return "agent not reachable: " + agent.problem;
	case AgentReport::Reach::running:
		break;
	}
	// Builds one line from up to three parts. Two devices of which sdb1 lost its tracking give
	// "agent running, 2 devices, tracking lost since the last backup of sdb1 (their next backups
	// are full)".
	std::string text = "agent running, " + std::to_string(agent.devices.size()) + " devices, ";
	const std::string lost = lost_devices(agent);
	text += lost.empty() ? "tracking intact"
			     : "tracking lost since the last backup of " + lost + " (their next backups are full)";
	// A failed fetch is added whether or not tracking is intact: the two are reported separately,
	// and one does not replace the other.
	if (!agent.fetch_error.empty())
		text += "; its last fetch failed: " + agent.fetch_error;
	return text;
}

void write_change_tracking_json(JsonWriter &json, const std::string &state_dir, const AgentReport &agent)
{
	// Indexed by the number of the enumerator, so the order here must match the order in which
	// AgentReport::Reach declares them. A new enumerator needs its name in the same place,
	// otherwise the lookup gives a wrong name or reads past the end.
	static constexpr const char *kReachNames[] = {"running", "not running", "unreachable"};
	json.key("change_tracking").begin_object();
	json.key("agent").value(kReachNames[static_cast<int>(agent.reach)]);
	json.key("state_dir").value(state_dir);
	if (agent.reach == AgentReport::Reach::unreachable)
		json.key("problem").value(agent.problem);
	// Losses, fetch error and devices appear only for a running agent, and problem only for an
	// unreachable one. A reader of the JSON has to look at agent first and must not take a missing
	// devices array for an empty one.
	if (agent.reach == AgentReport::Reach::running) {
		json.key("losses").value(agent.losses);
		json.key("fetch_error").value(agent.fetch_error);
		json.key("devices").begin_array();
		for (const TrackedDevice &device : agent.devices) {
			json.begin_object();
			json.key("device").value(device.device);
			// The name is written only when it differs from the device, so a reader falls back to
			// device when name is absent.
			if (device.name != device.device)
				json.key("name").value(device.name);
			json.key("changed_units").value(device.changed_units);
			json.key("tracking_intact").value(device.tracking_intact);
			json.end_object();
		}
		json.end_array();
	}
	json.end_object();
}

int run_status(const Context &context, const std::string &state_dir)
{
	Result<std::unique_ptr<Transport>> transport = context.open_transport();
	if (!transport.ok()) {
		// Only the error kDriverNotLoaded counts as an answer here: status then reports the module
		// as not loaded and exits with 0. Other failures to open the transport, such as one from a
		// driver that is there but cannot be opened, go to fail() and exit with 1. The version and
		// list commands treat both kinds as failures.
		if (transport.error().error != kDriverNotLoaded)
			return fail(context, transport.error());
		if (context.json)
			context.out << "{\"loaded\":false}\n";
		else
			context.out << "module: not loaded\n";
		return kExitOk;
	}
	Client client(*transport.value());
	Result<VersionInfo> version = client.get_version();
	if (!version.ok())
		return fail(context, version.error());
	Result<std::vector<SessionReport>> reports = report_sessions(client);
	if (!reports.ok())
		return fail(context, reports.error());
	// The agent is asked last, once the driver has answered, and its state is data rather than a
	// failure: with no agent running or none reachable, status still exits with 0. The whole
	// answer is gathered before the first output, so an earlier error cannot leave a JSON object
	// open.
	const AgentReport agent = report_agent(state_dir);
	if (context.json) {
		JsonWriter json(context.out);
		json.begin_object();
		json.key("loaded").value(true);
		json.key("version").value(version.value().text());
		write_sessions_json(json, reports.value());
		write_change_tracking_json(json, state_dir, agent);
		json.end_object();
		context.out << '\n';
	} else {
		context.out << "module: loaded\n"
			    << "version: " << version.value().text() << '\n'
			    << "sessions: " << reports.value().size() << '\n';
		for (const SessionReport &report : reports.value())
			write_session_text(context.out, report);
		context.out << "change tracking: " << change_tracking_text(agent) << '\n';
	}
	return kExitOk;
}

// ---- The command line of each subcommand ----

// What a command line held: its options (with their values, "" for flags), its operands,
// and what followed "--".
struct ParsedArgs {
	// std::less<> makes the lookups take a std::string_view directly. With the default comparator,
	// find and contains would want a std::string, to which a string_view does not convert
	// implicitly, and has() and get() would not compile.
	std::map<std::string, std::string, std::less<>> options;
	std::vector<std::string> operands;
	std::vector<std::string> rest;
	bool help = false;
	std::string problem; // why the command line is wrong; empty when it is right
	bool has(std::string_view name) const { return options.contains(name); }
	// Gives an empty string for an option that is absent, for a flag, and for an option given an
	// empty value. Where the difference matters, has() must be asked first.
	std::string get(std::string_view name) const
	{
		auto it = options.find(name);
		return it == options.end() ? std::string() : it->second;
	}
};

// What parse() accepts for one subcommand. Option names are written with their dashes, because
// they are compared with the whole argument. The operand names also appear in the message about a
// missing one. The members are views, so they must point to text that lives as long as the table,
// as string literals do.
struct Syntax {
	std::vector<std::string_view> flags;        // options without a value
	std::vector<std::string_view> valued;       // options followed by a value
	std::vector<std::string_view> operands;     // names of the required operands, in order
	std::vector<std::string_view> optional_operands;
	bool takes_rest = false;                    // "-- COMMAND [ARG...]"
};

bool listed(const std::vector<std::string_view> &names, std::string_view name)
{
	for (std::string_view n : names)
		if (n == name)
			return true;
	return false;
}

// Walks the arguments once, left to right, and stops at the first wrong one. When it returns with
// neither help nor problem set, operands holds at least as many entries as syntax.operands, and
// the runners index them without checking again. Options and operands may be mixed in any order.
ParsedArgs parse(std::span<const std::string> args, const Syntax &syntax)
{
	ParsedArgs parsed;
	for (std::size_t i = 0; i < args.size(); i++) {
		const std::string &arg = args[i];
		// Help ends the parsing with no problem set, so "backup --help" works although DEVICE and
		// IMAGE are missing. It must come up before a wrong argument to win, and not as the value
		// of an option: in "--cow --help" it is taken as the file name.
		if (arg == "--help" || arg == "-h") {
			parsed.help = true;
			return parsed;
		}
		// Parsing stops here so that COMMAND's own options are not taken for zsvctl's. For
		// "/dev/sda1 --cow f -- ls -l", i is 3 and rest becomes "ls", "-l". A subcommand without
		// takes_rest does not get in here, and "--" ends up as an unknown option.
		if (arg == "--" && syntax.takes_rest) {
			parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
			break;
		}
		if (listed(syntax.flags, arg)) {
			// Options are stored by name, so one given twice counts once, and for an option with a
			// value the last value wins.
			parsed.options[arg] = "";
		} else if (listed(syntax.valued, arg)) {
			if (i + 1 == args.size()) {
				parsed.problem = "option '" + arg + "' needs a value";
				return parsed;
			}
			// The increment consumes the value, so the loop does not look at it again. It is taken
			// as it is, even with a leading dash. The check above keeps the index within args.
			// Only a separate argument counts as the value: "--cow=FILE" matches no name and is
			// reported as an unknown option.
			parsed.options[arg] = args[++i];
		} else if (arg.starts_with("-") && arg != "-") {
			parsed.problem = "unknown option '" + arg + "'";
			return parsed;
		} else {
			// A single "-" also arrives here as an operand, since the branch above lets it pass.
			parsed.operands.push_back(arg);
		}
	}
	// The number of operands found is also the index of the first one missing: "backup /dev/sda1"
	// has one of two, so operands[1] gives "missing IMAGE". Likewise, the operand at index
	// required plus optional is the first one too many. The check for COMMAND comes last, so a
	// bare "snapshot" is told about DEVICE first.
	const std::size_t required = syntax.operands.size();
	if (parsed.operands.size() < required)
		parsed.problem = "missing " + std::string(syntax.operands[parsed.operands.size()]);
	else if (parsed.operands.size() > required + syntax.optional_operands.size())
		parsed.problem = "unexpected argument '" + parsed.operands[required + syntax.optional_operands.size()] + "'";
	else if (syntax.takes_rest && parsed.rest.empty())
		parsed.problem = "missing '-- COMMAND'";
	return parsed;
}

// One row of the table that drives lookup, parsing, help and dispatch. Nothing ties the help texts
// to syntax, so a new option has to be added to synopsis, details and syntax, and read in the
// runner. run is called only after the checks in run_zsvctl have passed.
struct Subcommand {
	std::string_view name;
	std::string_view synopsis; // after "usage: zsvctl "
	std::string_view summary;
	std::string_view details;  // the options and notes of its help
	Syntax syntax;
	int (*run)(const Context &context, const ParsedArgs &args);
};

// Adapts run_version to the signature the table needs; the arguments can be ignored because
// --json, its one option, is already in context.
int run_version_args(const Context &context, const ParsedArgs &) { return run_version(context); }
int run_status_args(const Context &context, const ParsedArgs &args)
{
	// Status does not go through the workflows, so the default folder is filled in here. Backup
	// and agent hand an empty state_dir on instead.
	return run_status(context, args.has("--state") ? args.get("--state") : kDefaultStateDir);
}
int run_list_args(const Context &context, const ParsedArgs &) { return run_list(context); }

int run_snapshot(const Context &context, const ParsedArgs &args)
{
	// The values are matched to the members of SnapshotOptions by position. Device and backing
	// file are both strings, so swapping those members in the struct would still compile and
	// exchange them here. run_zsvctl has already refused a command line without --cow.
	SnapshotOptions options{args.operands[0], args.get("--cow"), args.has("--cts"), args.rest};
	return context.workflows.snapshot(options, context.out, context.err);
}

int run_backup(const Context &context, const ParsedArgs &args)
{
	// Sets the first seven members by position, up to json; no_fallback and keep follow by name.
	// An option that was not given arrives as an empty string, which stands for its default.
	BackupOptions options{args.operands[0], args.operands[1], args.get("--cow"), args.has("--incremental"),
			      args.has("--verify"), args.get("--state"), context.json};
	options.no_fallback = args.has("--no-fallback");
	// atoi reports no errors, so this relies on run_zsvctl having checked the text as a number
	// from 1 to 99. Without --keep the member stays 0, a value that cannot be asked for on the
	// command line.
	if (args.has("--keep"))
		options.keep = static_cast<unsigned>(std::atoi(args.get("--keep").c_str()));
	return context.workflows.backup(options, context.out, context.err);
}

int run_verify(const Context &context, const ParsedArgs &args)
{
	// An empty against selects the comparison with the checksum file; a device there selects the
	// comparison with a snapshot.
	VerifyOptions options{args.operands[0], args.get("--against"), args.get("--cow"), context.json};
	return context.workflows.verify(options, context.out, context.err);
}

int run_agent(const Context &context, const ParsedArgs &args)
{
	// AgentOptions has no json member and the agent's syntax does not list --json, so "agent
	// --json" is refused by parse() before this runs.
	AgentOptions options{args.get("--state"), args.has("--status")};
	return context.workflows.agent(options, context.out, context.err);
}

int run_restore(const Context &context, const ParsedArgs &args)
{
	RestoreOptions options{args.operands[0], args.operands[1], context.json};
	return context.workflows.restore(options, context.out, context.err);
}

int run_mount(const Context &context, const ParsedArgs &args)
{
	// The text of the id was checked by valid_session_id before, so atoi gets one to three digits
	// and the result is from 1 to 255.
	MountOptions options{std::atoi(args.operands[0].c_str()), args.operands[1]};
	return context.workflows.mount(options, context.out, context.err);
}

// Shared by version and list, and copied into kSubcommands while that is initialised. Objects in
// one source file are initialised in the order of their definitions, so this one has to stay above
// the table.
const Syntax kJsonOnly{{"--json"}, {}, {}, {}, false};

// The rows appear in the usage text in this order. In each syntax the lists are flags, options
// with a value, required operands and optional operands, then whether a COMMAND follows. A flag
// put in the second list would swallow the argument after it. Rules that link options to each
// other do not fit in here and are checked in run_zsvctl.
const Subcommand kSubcommands[] = {
	{"version", "version [--json]", "print the version of the loaded zsvdriver module",
	 "options:\n  --json    print the answer as one line of JSON\n  --help    print this help\n", kJsonOnly,
	 run_version_args},
	{"status", "status [--json] [--state DIR]",
	 "tell whether the driver is loaded, its version, its sessions and the state of change tracking",
	 "The sessions are shown as 'zsvctl list' shows them. Change tracking is asked of the\n"
	 "agent ('zsvctl agent') on its socket: whether it runs, the devices it tracks and whether\n"
	 "tracking is intact since each one's last backup. Status only asks; it takes no change\n"
	 "records from the driver or the agent.\n\n"
	 "options:\n"
	 "  --json       print the answer as one line of JSON\n"
	 "  --state DIR  the agent's state folder (default /var/lib/zsvctl)\n"
	 "  --help       print this help\n",
	 {{"--json"}, {"--state"}, {}, {}, false}, run_status_args},
	{"list", "list [--json]",
	 "list the running snapshot sessions: device, backing file, block size, times, mode, change tracking, error",
	 "options:\n  --json    print the answer as one line of JSON\n  --help    print this help\n", kJsonOnly,
	 run_list_args},
	{"snapshot", "snapshot DEVICE --cow FILE [--cts] -- COMMAND [ARG...]",
	 "run COMMAND while a snapshot of DEVICE is served as /dev/zsvN",
	 "The snapshot is taken when the command starts and removed when COMMAND exits; zsvctl\n"
	 "exits with COMMAND's status. COMMAND finds the snapshot in its environment: ZSV_DEVICE\n"
	 "(/dev/zsvN) and ZSV_ID (N). Only COMMAND and the processes it starts may open the\n"
	 "snapshot; it must be unmounted before COMMAND exits. Ctrl-C stops COMMAND, then the\n"
	 "session. DEVICE must carry a mounted ext4 or XFS file system.\n\n"
	 "options:\n"
	 "  --cow FILE  the backing file for the blocks overwritten meanwhile; created, and\n"
	 "              removed afterwards. Put it on another device, with room for every block\n"
	 "              written while the snapshot lives.\n"
	 "  --cts       track changed sectors of DEVICE from now on (for incremental backups)\n"
	 "  --help      print this help\n",
	 {{"--cts"}, {"--cow"}, {"DEVICE"}, {}, true}, run_snapshot},
	{"backup",
	 "backup [--incremental [--no-fallback]] DEVICE IMAGE [--keep N] [--cow FILE] [--state DIR] [--verify] [--json]",
	 "write a consistent image of DEVICE, mounted and in use, to IMAGE",
	 "The image is read from a snapshot of DEVICE. A full backup is sparse (zero blocks are\n"
	 "holes), written as IMAGE.partial and renamed to IMAGE only once whole and sound.\n"
	 "IMAGE.sha256 beside it holds its checksum (\"sha256sum -c IMAGE.sha256\" checks it too).\n"
	 "When the snapshot fails during the copy (its backing file full, say), nothing is\n"
	 "written. A bar shows bytes, rate and time left when stderr is a terminal. One backup\n"
	 "to an IMAGE runs at a time (it holds IMAGE.lock); it removes the IMAGE.partial and\n"
	 "IMAGE.cow that an interrupted one left.\n\n"
	 "A DEVICE that nothing mounts or holds needs no snapshot (nor the module): it is opened\n"
	 "exclusively, so that nothing can mount or write it meanwhile, and read directly, whole\n"
	 "(an incremental asked for falls back, or fails with --no-fallback); zsvctl says so.\n\n"
	 "Incremental backups need 'zsvctl agent' running since the image's last backup: it\n"
	 "tells which 64 KiB units of DEVICE changed, and only those are copied into IMAGE. The\n"
	 "update is made crash-safe with a journal: the changed units go to IMAGE.journal first,\n"
	 "which is synced and sealed before IMAGE is touched; an update cut short before the seal\n"
	 "leaves IMAGE as it was, one cut short after it is finished by the next backup. (A copy\n"
	 "renamed over IMAGE would write the whole image each time.) When tracking was lost (the\n"
	 "agent died or was not running, the driver dropped records, IMAGE is not the\n"
	 "device's last backup), zsvctl says so and takes a full backup instead, or with\n"
	 "--no-fallback fails (exit 1) and leaves IMAGE as it was.\n\n"
	 "With --keep N the N earlier versions of IMAGE stay as IMAGE.1 (the one before this\n"
	 "backup) to IMAGE.N, each with its checksum file: reflinked copies that share every\n"
	 "block the later backups left unchanged, so a version costs only what changed since. It\n"
	 "needs a file system that shares blocks between files (XFS, btrfs); elsewhere the backup\n"
	 "is refused. Each IMAGE keeps its own chain of incrementals, also beside other images of\n"
	 "the same DEVICE, for as long as the agent keeps the changes of its last 8 backups.\n\n"
	 "options:\n"
	 "  --incremental  copy only what changed since IMAGE's last backup\n"
	 "  --no-fallback  with --incremental: fail instead of taking a full backup\n"
	 "  --keep N       keep the N earlier versions of IMAGE (1 to 99) as reflinked copies\n"
	 "  --cow FILE     the snapshot's backing file (default IMAGE.cow), removed afterwards\n"
	 "  --state DIR    the agent's state folder (default /var/lib/zsvctl)\n"
	 "  --verify       then compare IMAGE byte for byte with the snapshot it came from\n"
	 "  --json         print the summary as one line of JSON: result, kind, device, snapshot\n"
	 "                 (\"none\" for a device read directly),\n"
	 "                 image, bytes, written (full) or changed_units (incremental), sha256,\n"
	 "                 fallback_reason, verified\n"
	 "  --help         print this help\n",
	 {{"--incremental", "--no-fallback", "--verify", "--json"}, {"--cow", "--state", "--keep"}, {"DEVICE", "IMAGE"}, {}, false},
	 run_backup},
	{"agent", "agent [--state DIR] [--status]",
	 "track the changes of every device backed up, for incremental backups",
	 "Runs until SIGTERM or Ctrl-C. It keeps the driver's control device open (closing it\n"
	 "drops change tracking), drains the driver's change records into a map per device under\n"
	 "DIR, and answers backups on DIR/agent.sock, which only root may use. One agent runs\n"
	 "per DIR (it holds DIR/agent.lock). Stopped by a signal, it leaves what it tracked in\n"
	 "DIR/agent.state for the next agent, which takes it up while the module stays loaded and\n"
	 "the driver dropped no record meanwhile (each write between the two agents is kept\n"
	 "queued, except those in the moment between the last fetch and the close, which the\n"
	 "driver drops and reports: on a device written all the time a restart is then a loss).\n"
	 "An agent that died, or a module loaded anew, loses it: the next backup of each image\n"
	 "is a full one.\n\n"
	 "options:\n"
	 "  --state DIR  its state folder (default /var/lib/zsvctl)\n"
	 "  --status     print the running agent's status as JSON instead\n"
	 "  --help       print this help\n",
	 {{"--status"}, {"--state"}, {}, {}, false}, run_agent},
	{"verify", "verify IMAGE [--against DEVICE [--cow FILE]] [--json]",
	 "check IMAGE against its checksum file, or its files against those of a snapshot of DEVICE",
	 "With --against, IMAGE (through a read-only loop device) and a fresh snapshot of DEVICE\n"
	 "are mounted read-only, so that neither is written (ext4 with noload, XFS with\n"
	 "norecovery,nouuid), and their files are compared: the same names, and for each the same\n"
	 "type, permissions, owner and group, hard-link count, size (of all but folders),\n"
	 "modification time, link target or device number, extended attributes and contents.\n"
	 "Access and change times are not compared. It passes when nothing in DEVICE's file\n"
	 "system changed since IMAGE was taken and fails, listing up to 20 differences, when\n"
	 "something did. The bytes are not compared: starting a snapshot rewrites the superblock.\n"
	 "\n"
	 "options:\n"
	 "  --against DEVICE  compare IMAGE's files with those of a fresh snapshot of DEVICE\n"
	 "  --cow FILE        that snapshot's backing file (default IMAGE.cow)\n"
	 "  --json            print the result as one line of JSON: result, image, against, sha256\n"
	 "  --help            print this help\n",
	 {{"--json"}, {"--against", "--cow"}, {"IMAGE"}, {}, false}, run_verify},
	{"restore", "restore IMAGE DEVICE [--json]", "write IMAGE back onto DEVICE, an unused disk or partition",
	 "IMAGE is first checked against IMAGE.sha256: a damaged image is not written. DEVICE is\n"
	 "opened exclusively, so one that is mounted or in use (device-mapper, md, swap) is\n"
	 "refused; it must hold at least IMAGE's size, and what lies past it is left as it is.\n"
	 "Only what is needed is written: data as it is, holes as ranges the device deallocates\n"
	 "(a discard that reads back as zeros) or, where it cannot, zeroes. DEVICE is then read\n"
	 "back and compared with the checksum. A bar shows progress when stderr is a terminal.\n"
	 "An ext4 or XFS file system restored beside its origin has the origin's UUID: see the\n"
	 "README for mounting it.\n\n"
	 "options:\n"
	 "  --json    print the result as one line of JSON: result, image, device, bytes, written,\n"
	 "            zeroed, deallocated, sha256, verified\n"
	 "  --help    print this help\n",
	 {{"--json"}, {}, {"IMAGE", "DEVICE"}, {}, false}, run_restore},
	{"mount", "mount ID DIR", "mount the snapshot /dev/zsvID on DIR with the options its file system needs",
	 "XFS is mounted with \"nouuid\" (the snapshot has the origin's UUID); ext4 replays its\n"
	 "journal on the writable snapshot (the replay lands in the backing file, not on the\n"
	 "origin). Run it inside 'zsvctl snapshot ... -- COMMAND': only that process tree may open\n"
	 "the snapshot; unmount DIR before COMMAND ends.\n\n"
	 "options:\n  --help    print this help\n",
	 {{}, {}, {"ID", "DIR"}, {}, false}, run_mount},
};

void write_usage(std::ostream &out)
{
	out << "usage: zsvctl <command> [--json] [--help]\n       zsvctl help [<command>]\n       zsvctl --version\n\n"
	       "commands:\n";
	// Pads the names to a column of 10: "version" gets 3 spaces, "snapshot" 2. A name may have at
	// most 10 characters; with a longer one the unsigned subtraction wraps round to a huge length
	// and the std::string constructor throws.
	for (const Subcommand &sub : kSubcommands)
		out << "  " << sub.name << std::string(10 - sub.name.size(), ' ') << sub.summary << '\n';
	out << "\nRun 'zsvctl <command> --help' for the options of a command.\n"
	       "Exit codes: 0 success, 1 failure, 2 wrong usage, 130 or 143 interrupted (SIGINT, SIGTERM).\n";
}

// zsvctl's own version, which is the driver ABI it was built for; "version" asks the module.
void write_tool_version(std::ostream &out)
{
	// Comes from constants compiled in, so no transport is opened and the answer does not depend
	// on the module being loaded.
	const VersionInfo tool{ZSV_VERSION_MAJOR, ZSV_VERSION_MINOR, ZSV_VERSION_MAINT, ZSV_VERSION_BUILD};
	out << "zsvctl " << tool.text() << '\n';
}

void write_subcommand_help(std::ostream &out, const Subcommand &sub)
{
	// The full stop is added here, so a summary in the table has none of its own, and the details
	// must end with a line break.
	out << "usage: zsvctl " << sub.synopsis << "\n\n" << sub.summary << ".\n\n" << sub.details;
}

// An empty where stands for zsvctl itself and leaves out the space as well: "zsvctl: no command
// given (see 'zsvctl --help')". With "backup" the line starts "zsvctl backup: " and points to
// 'zsvctl backup --help'.
int usage_error(std::ostream &err, std::string_view where, const std::string &problem)
{
	err << "zsvctl" << (where.empty() ? "" : " ") << where << ": " << problem << " (see 'zsvctl" << (where.empty() ? "" : " ")
	    << where << " --help')\n";
	return kExitUsage;
}

// The same, and with --json among the arguments as a JSON object on out too.
int usage_error(const std::vector<std::string> &args, std::ostream &out, std::ostream &err, std::string_view where,
		const std::string &problem)
{
	// Looks through the raw arguments instead of a ParsedArgs: parse() may have stopped before it
	// reached --json, as in "backup --bogus --json", and an unknown command is never parsed. The
	// loop ends at the first match, so a repeated --json still gives one object.
	for (const std::string &arg : args) {
		if (arg == "--") // what follows is COMMAND's
			break;
		if (arg == "--json") {
			write_failure_json(out, problem);
			break;
		}
	}
	return usage_error(err, where, problem);
}

// Matches whole names only, so an abbreviation is unknown. The pointer leads into the static
// table: the caller does not own it, and gets null when there is no such command.
const Subcommand *find_subcommand(std::string_view name)
{
	for (const Subcommand &candidate : kSubcommands)
		if (candidate.name == name)
			return &candidate;
	return nullptr;
}

// "zsvctl help [COMMAND]".
int run_help(const std::vector<std::string> &args, std::ostream &out, std::ostream &err)
{
	// args[0] is the word "help" itself, so a size of 1 means that no command was named and
	// args[1] exists below.
	if (args.size() == 1) {
		write_usage(out);
		return kExitOk;
	}
	const Subcommand *sub = find_subcommand(args[1]);
	if (!sub)
		return usage_error(err, "help", "unknown command '" + args[1] + "'");
	if (args.size() > 2)
		return usage_error(err, "help", "unexpected argument '" + args[2] + "'");
	write_subcommand_help(out, *sub);
	return kExitOk;
}

// A number from 1 to most, in at most three digits.
bool valid_count(const std::string &text, int most)
{
	// Letting only digits through rejects signs, spaces and trailing letters, which atoi would
	// accept or ignore. The limit of three digits keeps the number at 999 or below, so the
	// conversion cannot overflow.
	if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
		return false;
	// Leading zeros are accepted: "007" is 7. "0" has the right form but fails the lower bound,
	// and "256" fails the upper one when most is 255.
	const int count = std::atoi(text.c_str());
	return count >= 1 && count <= most;
}

// A session id is a number from 1 to 255.
bool valid_session_id(const std::string &text) { return valid_count(text, 255); }

} // namespace

int run_zsvctl(const std::vector<std::string> &args, const TransportOpener &open_transport, std::ostream &out,
	       std::ostream &err)
{
	// The temporary Workflows lives until the inner call has returned, which is long enough for
	// the reference that Context keeps to it.
	return run_zsvctl(args, open_transport, system_workflows(), out, err);
}

// Goes from the general to the particular: zsvctl's own options, the lookup of the command, its
// syntax, rules between its options, then the runner. A wrong command line returns before the
// runner is called, so it opens no transport and starts no workflow.
int run_zsvctl(const std::vector<std::string> &args, const TransportOpener &open_transport,
	       const Workflows &workflows, std::ostream &out, std::ostream &err)
{
	// Has to come first, as the lines below read args[0].
	if (args.empty())
		return usage_error(err, "", "no command given");
	if (args[0] == "--help" || args[0] == "-h") {
		write_usage(out);
		return kExitOk;
	}
	if (args[0] == "help")
		return run_help(args, out, err);
	if (args[0] == "--version" || args[0] == "-V") {
		if (args.size() > 1)
			return usage_error(err, "", "unexpected argument '" + args[1] + "'");
		write_tool_version(out);
		return kExitOk;
	}
	const Subcommand *sub = find_subcommand(args[0]);
	if (!sub)
		return usage_error(args, out, err, "", "unknown command '" + args[0] + "'");

	// Skips the command's name, so operands[0] is the first real operand. The span only refers to
	// args, but parsed holds copies of the strings.
	ParsedArgs parsed = parse(std::span(args).subspan(1), sub->syntax);
	if (parsed.help) {
		write_subcommand_help(out, *sub);
		return kExitOk;
	}
	// From here on the required operands are present, which the checks below and the runners rely
	// on when they index operands.
	if (!parsed.problem.empty())
		return usage_error(args, out, err, sub->name, parsed.problem);
	// Syntax has no way to say that an option is required, so this is checked by hand, like the
	// rules below that depend on a value or on a second option. A new rule of that kind belongs
	// here, ahead of the runner.
	if (sub->name == "snapshot" && !parsed.has("--cow"))
		return usage_error(args, out, err, sub->name, "missing '--cow FILE'");
	// Checked here because the runner converts the id with atoi, which would turn "abc" into 0
	// without complaint.
	if (sub->name == "mount" && !valid_session_id(parsed.operands[0]))
		return usage_error(args, out, err, sub->name, "ID must be a session id from 1 to 255, not '" + parsed.operands[0] + "'");
	if (sub->name == "backup" && parsed.has("--no-fallback") && !parsed.has("--incremental"))
		return usage_error(args, out, err, sub->name, "'--no-fallback' needs '--incremental'");
	// has() is asked first because get() gives an empty string for an absent --keep, which
	// valid_count rejects; a backup without the option would then be refused.
	if (sub->name == "backup" && parsed.has("--keep") && !valid_count(parsed.get("--keep"), 99))
		return usage_error(args, out, err, sub->name,
				   "'--keep' needs a number of versions from 1 to 99, not '" + parsed.get("--keep") + "'");
	// The backing file belongs to the snapshot of the --against device. A check against the
	// checksum file takes its input from IMAGE alone, so the option would have no effect there.
	if (sub->name == "verify" && parsed.has("--cow") && !parsed.has("--against"))
		return usage_error(args, out, err, sub->name, "'--cow' needs '--against DEVICE'");
	// For a subcommand whose syntax lacks --json the lookup is false, since parse() would have
	// refused the option. The runner's result is returned unchanged as the exit code.
	Context context{open_transport, out, err, parsed.has("--json"), workflows};
	return sub->run(context, parsed);
}

} // namespace zsv
