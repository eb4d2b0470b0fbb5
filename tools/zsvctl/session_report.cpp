// session_report.cpp: one list query, then the strings of each listed session; the agent's
// status answer, read as JSON.
#include "tools/zsvctl/session_report.h"

#include <cerrno>
#include <optional>

#include "tools/zsvctl/agent.h"
#include "tools/zsvctl/json_reader.h"

namespace zsv {
namespace {

// The backing file's path: the driver records it with ".cow_zsvN" appended (N the session
// id), a name no file has.
std::string backing_file_path(const std::string &recorded, int id)
{
	const std::string suffix = ".cow_zsv" + std::to_string(id);
	return recorded.ends_with(suffix) ? recorded.substr(0, recorded.size() - suffix.size()) : recorded;
}

// The session's strings; nullopt when it has stopped since it was listed.
Result<std::optional<SessionReport>> report_session(Client &client, const SessionEntry &entry)
{
	Result<std::string> error_text = client.get_session_error(entry.id);
	if (!error_text.ok())
		return error_text.error();
	if (error_text.value() == kNoSuchSessionText)
		return std::optional<SessionReport>();
	Result<std::string> device_path = client.get_device_path(entry.id);
	if (!device_path.ok())
		return device_path.error();
	Result<std::string> backing_file = client.get_backing_file(entry.id);
	if (!backing_file.ok())
		return backing_file.error();
	return std::optional<SessionReport>(
		SessionReport{entry, device_path.value(), backing_file_path(backing_file.value(), entry.id), error_text.value()});
}

} // namespace

Result<std::vector<SessionReport>> report_sessions(Client &client)
{
	Result<int> count = client.get_session_count();
	if (!count.ok())
		return count.error();
	Result<std::vector<SessionEntry>> entries = client.get_session_list2(count.value());
	if (!entries.ok())
		return entries.error();
	std::vector<SessionReport> reports;
	for (const SessionEntry &entry : entries.value()) {
		Result<std::optional<SessionReport>> report = report_session(client, entry);
		if (!report.ok())
			return report.error();
		if (report.value())
			reports.push_back(*report.value());
	}
	return reports;
}

Result<AgentReport> parse_agent_status(std::string_view answer)
{
	using Kind = JsonValue::Kind;
	const ClientError unreadable{"read the agent's status", EPROTO,
				     "an answer not understood: " + std::string(answer)};
	std::optional<JsonValue> status = read_json(answer);
	if (!status || status->kind != Kind::object)
		return unreadable;
	const JsonValue *losses = status->member("losses", Kind::number);
	const JsonValue *fetch_error = status->member("fetch_error", Kind::string);
	const JsonValue *devices = status->member("devices", Kind::array);
	if (!losses || !fetch_error || !devices)
		return unreadable;
	AgentReport report;
	report.reach = AgentReport::Reach::running;
	report.losses = losses->number;
	report.fetch_error = fetch_error->text;
	for (const JsonValue &device : devices->values) {
		const JsonValue *name = device.member("device", Kind::string);
		const JsonValue *units = device.member("changed_units", Kind::number);
		const JsonValue *intact = device.member("tracking_intact", Kind::boolean);
		if (!name || !units || !intact)
			return unreadable;
		// Agents before stable names did not send one: the numbers stand for it.
		const JsonValue *stable = device.member("name", Kind::string);
		report.devices.push_back({name->text, stable ? stable->text : name->text, units->number, intact->flag});
	}
	return report;
}

AgentReport report_agent(const std::string &state_dir)
{
	Result<std::string> answer = request_status(state_dir);
	AgentReport report;
	if (!answer.ok()) {
		// No socket, or one that nobody listens on any more: an agent that is not running.
		const int error = answer.error().error;
		if (error == ENOENT || error == ECONNREFUSED)
			return report;
		report.reach = AgentReport::Reach::unreachable;
		report.problem = answer.error().message();
		return report;
	}
	Result<AgentReport> parsed = parse_agent_status(answer.value());
	if (!parsed.ok()) {
		report.reach = AgentReport::Reach::unreachable;
		report.problem = parsed.error().message();
		return report;
	}
	return parsed.value();
}

} // namespace zsv
