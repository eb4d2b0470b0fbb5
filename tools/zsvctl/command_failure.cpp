// command_failure.cpp: a subcommand's failure on err and, with --json, on out.
#include "tools/zsvctl/command_failure.h"

#include "tools/zsvctl/json_writer.h"

namespace zsv {

int fail(std::ostream &err, const ClientError &error)
{
	err << "zsvctl: " << error.message() << '\n';
	return 1;
}

// A failure as one JSON object: its result, the fields that name what was worked on, the error.
void write_failure_json(std::ostream &out, const std::string &message, const NamedFields &fields)
{
	JsonWriter writer(out);
	writer.begin_object();
	writer.key("result").value("failed");
	for (const auto &[name, value] : fields)
		writer.key(name).value(value);
	writer.key("error").value(message);
	writer.end_object();
	out << '\n' << std::flush;
}

// A failure said on err, and with --json on out too.
int refuse(std::ostream &out, std::ostream &err, bool json, const std::string &message, const NamedFields &fields)
{
	err << "zsvctl: " << message << '\n';
	if (json)
		write_failure_json(out, message, fields);
	return 1;
}

} // namespace zsv
