// zsvctl_cli.cpp: the subcommands version, status and list, their options and their
// text and JSON output.
#include "tools/zsvctl_cli.h"

#include <span>
#include <string_view>

#include "tools/client.h"
#include "tools/display.h"
#include "tools/json_writer.h"
#include "tools/session_report.h"

namespace zsv {
namespace {

// Settings for one command run. The three references are borrowed from the arguments of
// run_zsvctl, so a Context must not outlive that call; handlers get it const, after option parsing
// has settled json.
struct Context {
	const TransportOpener &open_transport;
	std::ostream &out;
	std::ostream &err;
	bool json = false;
};

// Writes the message to err, never to out, so a script reading the JSON does not meet it there. It
// returns the exit code, which lets callers write "return fail(...)" in one step.
int fail(const Context &context, const ClientError &error)
{
	context.err << "zsvctl: " << error.message() << '\n';
	return kExitFailure;
}

void write_interval(JsonWriter &json, std::string_view name, const Interval &interval)
{
	json.key(name).begin_object();
	// Brace initialisation compiles only if the field fits in 64 bits without narrowing, and it
	// gives value() one fixed argument type.
	json.key("sec").value(std::uint64_t{interval.sec});
	json.key("nsec").value(std::uint64_t{interval.nsec});
	json.end_object();
}

// Asks the driver for its version and prints it only once both fallible steps have succeeded, so a
// failure leaves out empty.
int run_version(const Context &context)
{
	Result<std::unique_ptr<Transport>> transport = context.open_transport();
	if (!transport.ok())
		return fail(context, transport.error());
	// The client is built on the object that transport owns, so transport is declared first and is
	// destroyed after client.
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

// Unlike the other two commands, this one treats a missing driver as a valid answer rather than a
// failure.
int run_status(const Context &context)
{
	Result<std::unique_ptr<Transport>> transport = context.open_transport();
	if (!transport.ok()) {
		// Only kDriverNotLoaded becomes an answer with kExitOk. Other errors opening the node
		// still fail, since they do not show that the module is absent.
		if (transport.error().error != kDriverNotLoaded)
			return fail(context, transport.error());
		// This object has no version or sessions key, so a reader must check loaded first.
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
	// Both queries finish before printing starts; a failed count therefore cannot leave a
	// half-written JSON object behind.
	Result<int> count = client.get_session_count();
	if (!count.ok())
		return fail(context, count.error());
	if (context.json) {
		JsonWriter json(context.out);
		json.begin_object();
		json.key("loaded").value(true);
		json.key("version").value(version.value().text());
		json.key("sessions").value(std::int64_t{count.value()});
		json.end_object();
		context.out << '\n';
	} else {
		context.out << "module: loaded\n"
			    << "version: " << version.value().text() << '\n'
			    << "sessions: " << count.value() << '\n';
	}
	return kExitOk;
}

// The error flag decides: without it the column is "none" even if a text is present. With it, an
// empty text gets a fixed phrase so the column is not blank.
std::string error_column(const SessionReport &report)
{
	if (!report.entry.error)
		return "none";
	return report.error_text.empty() ? "marked in error, no reason recorded" : report.error_text;
}

void write_sessions_json(std::ostream &out, std::span<const SessionReport> reports)
{
	JsonWriter json(out);
	// With no reports the array is opened and closed with nothing in it, so the sessions key is
	// present in either case.
	json.begin_object().key("sessions").begin_array();
	for (const SessionReport &report : reports) {
		const SessionEntry &entry = report.entry;
		json.begin_object();
		json.key("id").value(std::int64_t{entry.id});
		// The name is built from the id, so id 3 gives "zsv3", the same heading the text output
		// uses.
		json.key("snapshot_device").value("zsv" + std::to_string(entry.id));
		json.key("device_path").value(report.device_path);
		json.key("backing_file").value(report.backing_file);
		json.key("block_size").value(std::uint64_t{entry.block_size});
		json.key("time").value(std::uint64_t{entry.time});
		json.key("time_utc").value(format_time(entry.time));
		write_interval(json, "get_freeze", entry.get_freeze);
		write_interval(json, "froze", entry.froze);
		// The mode goes out both as its raw number and as an array of names, while the text output
		// has one formatted string.
		json.key("mode").value(std::int64_t{entry.mode});
		json.key("mode_names").begin_array();
		for (const std::string &name : mode_names(entry.mode))
			json.value(name);
		json.end_array();
		// Flag and text are written separately and unaltered; the wording from error_column
		// appears in the text output only.
		json.key("error").value(entry.error);
		json.key("error_text").value(report.error_text);
		json.end_object();
	}
	json.end_array().end_object();
	out << '\n';
}

void write_sessions_text(std::ostream &out, std::span<const SessionReport> reports)
{
	if (reports.empty()) {
		out << "no sessions\n";
		return;
	}
	for (const SessionReport &report : reports) {
		const SessionEntry &entry = report.entry;
		out << "zsv" << entry.id << '\n'
		    << "  device path:   " << report.device_path << '\n'
		    << "  backing file:  " << report.backing_file << '\n'
		    << "  block size:    " << entry.block_size << '\n'
		    << "  snapshot time: " << format_time(entry.time) << '\n'
		    << "  freeze wait:   " << format_interval(entry.get_freeze) << '\n'
		    << "  frozen for:    " << format_interval(entry.froze) << '\n'
		    << "  mode:          " << format_mode(entry.mode) << '\n'
		    << "  error:         " << error_column(report) << '\n';
	}
}

int run_list(const Context &context)
{
	Result<std::unique_ptr<Transport>> transport = context.open_transport();
	if (!transport.ok())
		return fail(context, transport.error());
	Client client(*transport.value());
	// The reports are collected completely before either writer runs, so an error here prints no
	// partial list.
	Result<std::vector<SessionReport>> reports = report_sessions(client);
	if (!reports.ok())
		return fail(context, reports.error());
	if (context.json)
		write_sessions_json(context.out, reports.value());
	else
		write_sessions_text(context.out, reports.value());
	return kExitOk;
}

// One row of the command table. It drives the lookup in run_zsvctl, the usage listing and the help
// of the command, so a new command needs only a handler and a row.
struct Subcommand {
	std::string_view name;
	// Leave off the final full stop: write_subcommand_help adds one.
	std::string_view summary;
	// The return value becomes the result of run_zsvctl, that is, the exit code.
	int (*run)(const Context &context);
};

constexpr Subcommand kSubcommands[] = {
	{"version", "print the version of the loaded zsvdriver module", run_version},
	{"status", "tell whether the driver is loaded, its version and how many sessions run", run_status},
	{"list", "list the running snapshot sessions: device, backing file, block size, times, mode, error",
	 run_list},
};

void write_usage(std::ostream &out)
{
	out << "usage: zsvctl <command> [--json] [--help]\n\ncommands:\n";
	// Names are padded to ten columns: "list" gets 10 - 4 = 6 spaces. The subtraction is unsigned,
	// so a name longer than ten characters would wrap to a huge count and make the string
	// constructor throw.
	for (const Subcommand &sub : kSubcommands)
		out << "  " << sub.name << std::string(10 - sub.name.size(), ' ') << sub.summary << '\n';
	out << "\nRun 'zsvctl <command> --help' for the options of a command.\n"
	       "Exit codes: 0 success, 1 failure, 2 wrong usage.\n";
}

void write_subcommand_help(std::ostream &out, const Subcommand &sub)
{
	out << "usage: zsvctl " << sub.name << " [--json]\n\n"
	    << sub.summary << ".\n\n"
	    << "options:\n"
	    << "  --json    print the answer as one line of JSON\n"
	    << "  --help    print this help\n";
}

int usage_error(std::ostream &err, std::string_view where, const std::string &problem)
{
	// An empty where means no command is known yet and gives "zsvctl: ... (see 'zsvctl --help')";
	// with "list" it becomes "zsvctl list: ... (see 'zsvctl list --help')".
	err << "zsvctl" << (where.empty() ? "" : " ") << where << ": " << problem << " (see 'zsvctl" << (where.empty() ? "" : " ")
	    << where << " --help')\n";
	return kExitUsage;
}

} // namespace

// Parses the arguments, without the program name, and runs the chosen command. The opener and
// streams are passed in, so it can run without the real device or console.
int run_zsvctl(const std::vector<std::string> &args, const TransportOpener &open_transport, std::ostream &out,
	       std::ostream &err)
{
	if (args.empty())
		return usage_error(err, "", "no command given");
	if (args[0] == "--help" || args[0] == "-h") {
		write_usage(out);
		return kExitOk;
	}
	const Subcommand *sub = nullptr;
	// The loop does not stop at a match, so names in the table must be unique or the last one
	// would win.
	for (const Subcommand &candidate : kSubcommands)
		if (candidate.name == args[0])
			sub = &candidate;
	if (!sub)
		return usage_error(err, "", "unknown command '" + args[0] + "'");

	Context context{open_transport, out, err};
	// Arguments are taken left to right and the first help request or bad argument ends the run:
	// "list --json --help" prints help, "list --bad --help" is a usage error. Repeating --json
	// changes nothing. subspan(1) is valid because empty args returned earlier.
	for (const std::string &arg : std::span(args).subspan(1)) {
		if (arg == "--help" || arg == "-h") {
			write_subcommand_help(out, *sub);
			return kExitOk;
		}
		if (arg == "--json")
			context.json = true;
		else if (arg.starts_with("-"))
			return usage_error(err, sub->name, "unknown option '" + arg + "'");
		else
			return usage_error(err, sub->name, "unexpected argument '" + arg + "'");
	}
	// The device is first opened inside the handler, so help and usage errors work without the
	// driver.
	return sub->run(context);
}

} // namespace zsv
