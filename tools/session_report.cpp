// session_report.cpp: one list query, then the strings of each listed session.
#include "tools/session_report.h"

#include <optional>

namespace zsv {
namespace {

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
		SessionReport{entry, device_path.value(), backing_file.value(), error_text.value()});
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

} // namespace zsv
