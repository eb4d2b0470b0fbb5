// json_reader.cpp: a recursive descent over the text, bounded in depth.
#include "tools/zsvctl/json_reader.h"

#include <cstdint>

namespace zsv {
namespace {

// Parses a text in one pass with a single cursor, at_, that all the methods move forward and never
// back. read_document starts read_value, which picks the form from the next character and calls
// itself for the items of arrays and objects. Any mismatch returns nullopt through all levels, so
// there is no partial result, and a reader serves one text only. The text is held as a view and
// must outlive the reader.
class JsonReader {
public:
	explicit JsonReader(std::string_view text) : text_(text) {}

	// The whole text as one value; nullopt when it is not such a value.
	std::optional<JsonValue> read_document()
	{
		std::optional<JsonValue> value = read_value(0);
		skip_space();
		// Anything but whitespace after the value spoils the whole text, so "1 2" is refused.
		return at_ != text_.size() ? std::nullopt : value;
	}

private:
	static constexpr int kMaxDepth = 16; // the agent nests two levels; deeper is not its answer

	void skip_space()
	{
		while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n'))
			at_++;
	}

	// Skips whitespace before looking, so callers can ask for punctuation directly. On a mismatch
	// the character stays for the next attempt.
	bool take(char c)
	{
		skip_space();
		if (at_ < text_.size() && text_[at_] == c) {
			at_++;
			return true;
		}
		return false;
	}

	// Does not skip whitespace; read_value has done so. It does not check where the word ends
	// either: in "truex" the x is left over and makes the caller fail.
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
				if (code > 0x7f)
					return std::nullopt;
				text += static_cast<char>(code);
				break;
			}
			default:
				return std::nullopt;
			}
		}
		// The text ended before the closing quote.
		return std::nullopt;
	}

	std::optional<JsonValue> read_value(int depth)
	{
		// Bounds the recursion, and with it the stack. The outermost value has depth 0, so 17
		// nested arrays are accepted and a value inside the 17th is not.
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
			value.kind = JsonValue::Kind::number;
			// Stops at the first non-digit: for "1.5" the value is 1 and the caller then fails on
			// the point. Leading zeros are accepted.
			while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
				const std::uint64_t digit = static_cast<std::uint64_t>(text_[at_++] - '0');
				// Tested before multiplying, as the product could wrap. After 1844674407370955161
				// a digit 5 still fits, giving UINT64_MAX, while a 6 is refused.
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
			// The empty array is handled here because the loop demands a value after each comma,
			// which also refuses "[1,]".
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
				// Both lists grow together, so keys[i] belongs to values[i], as JsonValue::member
				// expects. A repeated key is kept twice, and member finds the first.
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

std::optional<JsonValue> read_json(std::string_view text) { return JsonReader(text).read_document(); }

} // namespace zsv
