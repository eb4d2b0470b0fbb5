// session_report.cpp: one list query, then the strings of each listed session; the agent's
// status answer, read with a small JSON reader of the forms the agent writes.
#include "tools/session_report.h"

#include <cerrno>
#include <optional>

#include "tools/agent.h"

namespace zsv {
namespace {

// The backing file's path: the driver records it with ".cow_zsvN" appended (N the session
// id), a name no file has.
std::string backing_file_path(const std::string &recorded, int id)
{
	const std::string suffix = ".cow_zsv" + std::to_string(id);
	// With id 3, "/data/a.cow_zsv3" becomes "/data/a"; a path without that exact ending comes back
	// unchanged.
	return recorded.ends_with(suffix) ? recorded.substr(0, recorded.size() - suffix.size()) : recorded;
}

// The session's strings; nullopt when it has stopped since it was listed.
Result<std::optional<SessionReport>> report_session(Client &client, const SessionEntry &entry)
{
	// Asked first, because this reply also tells whether the session still exists.
	Result<std::string> error_text = client.get_session_error(entry.id);
	if (!error_text.ok())
		return error_text.error();
	// A stopped session is reported as this text in a successful reply, so ok() alone doesn't
	// reveal it.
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

// A JSON value of the forms the agent writes: objects, arrays, strings, unsigned numbers, booleans.
struct JsonValue {
	enum class Kind { boolean, number, string, array, object };
	Kind kind = Kind::boolean;
	bool flag = false;
	std::uint64_t number = 0;
	std::string text;
	std::vector<std::string> keys;  // of an object, beside values
	std::vector<JsonValue> values;  // of an object or an array

	// The first key with this name decides. A value of another kind gives null just like a missing
	// key, so callers need one check. The pointer leads into this value and is valid only as long
	// as it is.
	const JsonValue *member(std::string_view name, Kind wanted) const
	{
		for (std::size_t i = 0; i < keys.size(); i++)
			if (keys[i] == name)
				return values[i].kind == wanted ? &values[i] : nullptr;
		return nullptr;
	}
};

// A recursive reader over one text, with at_ as the next unread character. A failed read doesn't
// rewind; its nullopt passes up through every level and ends the whole read. The text is only
// viewed, so it must outlive the reader, while the values returned own their strings.
class JsonReader {
public:
	explicit JsonReader(std::string_view text) : text_(text) {}

	// The whole text as one value; nullopt when it is not such a value.
	std::optional<JsonValue> read_document()
	{
		std::optional<JsonValue> value = read_value(0);
		skip_space();
		// Anything but white space after the value refuses the whole text, so "{} x" is not
		// accepted as an empty object.
		return at_ != text_.size() ? std::nullopt : value;
	}

private:
	// Depth starts at 0, so 17 levels pass and the 18th is refused. This bounds the recursion, and
	// so the stack used, whatever the input.
	static constexpr int kMaxDepth = 16; // the agent nests two levels; deeper is not its answer

	void skip_space()
	{
		while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
			at_++;
	}

	bool take(char c)
	{
		skip_space();
		if (at_ < text_.size() && text_[at_] == c) {
			at_++;
			return true;
		}
		return false;
	}

	// Doesn't skip white space, as read_value has done so already. Nor does it check where the
	// word ends: in "truex" the leftover x fails at the next step, which expects a comma, a
	// bracket or the end.
	bool take_word(std::string_view word)
	{
		if (text_.substr(at_).starts_with(word)) {
			at_ += word.size();
			return true;
		}
		return false;
	}

	std::optional<std::string> read_string()
	{
		if (!take('"'))
			return std::nullopt;
		std::string text;
		while (at_ < text_.size()) {
			const char c = text_[at_++];
			if (c == '"')
				return text;
			if (c != '\\') {
				text += c;
				continue;
			}
			// A backslash as the last character has nothing to escape, and reading on would go
			// past the end.
			if (at_ == text_.size())
				return std::nullopt;
			const char escaped = text_[at_++];
			switch (escaped) {
			case '"': case '\\': case '/': text += escaped; break;
			case 'n': text += '\n'; break;
			case 't': text += '\t'; break;
			case 'r': text += '\r'; break;
			case 'b': text += '\b'; break;
			case 'f': text += '\f'; break;
			case 'u': {
				// The agent escapes only control characters this way.
				if (at_ + 4 > text_.size())
					return std::nullopt;
				unsigned code = 0;
				for (int i = 0; i < 4; i++) {
					const char h = text_[at_++];
					const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
							  : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
					if (digit < 0)
						return std::nullopt;
					code = code * 16 + static_cast<unsigned>(digit);
				}
				// Up to 0x7f a code is a single byte in UTF-8; a higher one would need several,
				// which the one-character append below can't produce.
				if (code > 0x7f)
					return std::nullopt;
				text += static_cast<char>(code);
				break;
			}
			default:
				return std::nullopt;
			}
		}
		return std::nullopt;
	}

	std::optional<JsonValue> read_value(int depth)
	{
		if (depth > kMaxDepth)
			return std::nullopt;
		skip_space();
		JsonValue value;
		if (at_ == text_.size())
			return std::nullopt;
		const char c = text_[at_];
		if (c == '"') {
			std::optional<std::string> text = read_string();
			if (!text)
				return std::nullopt;
			value.kind = JsonValue::Kind::string;
			value.text = std::move(*text);
		} else if (c >= '0' && c <= '9') {
			// Digits only: a leading minus never gets here, and in "1.5" the reading stops at the
			// point, which then fails as an unexpected character.
			value.kind = JsonValue::Kind::number;
			while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
				const std::uint64_t digit = static_cast<std::uint64_t>(text_[at_++] - '0');
				// Tests before multiplying, so the number can't wrap. The largest value, ending in
				// 1615, still passes with its last digit 5; with a 6 there the limit drops by one
				// and it is refused.
				if (value.number > (UINT64_MAX - digit) / 10)
					return std::nullopt;
				value.number = value.number * 10 + digit;
			}
		} else if (take_word("true")) {
			value.kind = JsonValue::Kind::boolean;
			value.flag = true;
		} else if (take_word("false")) {
			value.kind = JsonValue::Kind::boolean;
		} else if (take('[')) {
			value.kind = JsonValue::Kind::array;
			// The loop below needs at least one item, so an empty array is settled here. For the
			// same reason "[1,]" is refused: after a comma another item must follow.
			if (take(']'))
				return value;
			do {
				std::optional<JsonValue> item = read_value(depth + 1);
				if (!item)
					return std::nullopt;
				value.values.push_back(std::move(*item));
			} while (take(','));
			if (!take(']'))
				return std::nullopt;
		} else if (take('{')) {
			value.kind = JsonValue::Kind::object;
			if (take('}'))
				return value;
			do {
				std::optional<std::string> key = read_string();
				if (!key || !take(':'))
					return std::nullopt;
				std::optional<JsonValue> member = read_value(depth + 1);
				if (!member)
					return std::nullopt;
				// Key and value are added together, and only once both were read, since member()
				// pairs them by index.
				value.keys.push_back(std::move(*key));
				value.values.push_back(std::move(*member));
			} while (take(','));
			if (!take('}'))
				return std::nullopt;
		} else {
			return std::nullopt;
		}
		return value;
	}

	std::string_view text_;
	std::size_t at_ = 0;
};

} // namespace

// Lists the sessions and then queries each one. An error in any query fails the whole report, so
// the caller never gets a partial list that looks complete.
Result<std::vector<SessionReport>> report_sessions(Client &client)
{
	Result<int> count = client.get_session_count();
	if (!count.ok())
		return count.error();
	// The count just read is the size of the list asked for.
	Result<std::vector<SessionEntry>> entries = client.get_session_list2(count.value());
	if (!entries.ok())
		return entries.error();
	std::vector<SessionReport> reports;
	for (const SessionEntry &entry : entries.value()) {
		Result<std::optional<SessionReport>> report = report_session(client, entry);
		if (!report.ok())
			return report.error();
		// Empty for a session that stopped after the listing, so there may be fewer reports than
		// entries.
		if (report.value())
			reports.push_back(*report.value());
	}
	return reports;
}

Result<AgentReport> parse_agent_status(std::string_view answer)
{
	using Kind = JsonValue::Kind;
	// Built up front because every refusal below returns it, with the full answer in the text.
	const ClientError unreadable{"read the agent's status", EPROTO,
				     "an answer not understood: " + std::string(answer)};
	std::optional<JsonValue> status = JsonReader(answer).read_document();
	if (!status || status->kind != Kind::object)
		return unreadable;
	// These pointers lead into status, which therefore has to stay in place until the report is
	// filled.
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
		// A device "sda" without a "name" is reported as "sda" in both fields.
		report.devices.push_back({name->text, stable ? stable->text : name->text, units->number, intact->flag});
	}
	return report;
}

// Never fails: whatever goes wrong ends up in the report itself, as a reach and, where there is
// one, a problem text.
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
		// An agent that answers in a form not understood counts as unreachable too, with the parse
		// error as the problem.
		report.reach = AgentReport::Reach::unreachable;
		report.problem = parsed.error().message();
		return report;
	}
	return parsed.value();
}

} // namespace zsv
