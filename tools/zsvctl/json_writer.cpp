// json_writer.cpp: JSON text with the escapes the format requires.
#include "tools/zsvctl/json_writer.h"

#include <cstdio>

namespace zsv {

// Writes JSON straight to the stream and remembers only what the next comma depends on. Keys,
// values and opening brackets pass through here first: a value right after its key gets no comma,
// and otherwise one is written unless it is the first in its level. Calls must nest correctly,
// each end matching a begin, because nothing checks this.
void JsonWriter::before_value()
{
	if (after_key_) {
		after_key_ = false;
		return;
	}
	if (!first_in_level_.empty()) {
		if (!first_in_level_.back())
			out_ << ',';
		first_in_level_.back() = false;
	}
}

void JsonWriter::write_string(std::string_view text)
{
	out_ << '"';
	for (char c : text) {
		// Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
		// character below.
		unsigned char byte = static_cast<unsigned char>(c);
		switch (c) {
		case '"': out_ << "\\\""; break;
		case '\\': out_ << "\\\\"; break;
		case '\n': out_ << "\\n"; break;
		case '\r': out_ << "\\r"; break;
		case '\t': out_ << "\\t"; break;
		default:
			if (byte < 0x20) {
				char escape[8];
				std::snprintf(escape, sizeof escape, "\\u%04x", byte);
				out_ << escape;
			} else {
				out_ << c;
			}
		}
	}
	out_ << '"';
}

JsonWriter &JsonWriter::begin_object()
{
	before_value();
	out_ << '{';
	// Pushed after before_value, whose comma belongs to the enclosing level.
	first_in_level_.push_back(true);
	return *this;
}

JsonWriter &JsonWriter::end_object()
{
	first_in_level_.pop_back();
	out_ << '}';
	return *this;
}

JsonWriter &JsonWriter::begin_array()
{
	before_value();
	out_ << '[';
	first_in_level_.push_back(true);
	return *this;
}

JsonWriter &JsonWriter::end_array()
{
	first_in_level_.pop_back();
	out_ << ']';
	return *this;
}

JsonWriter &JsonWriter::key(std::string_view name)
{
	before_value();
	write_string(name);
	out_ << ':';
	// Makes the next before_value skip the comma, which this key already took care of.
	after_key_ = true;
	return *this;
}

JsonWriter &JsonWriter::value(std::string_view text)
{
	before_value();
	write_string(text);
	return *this;
}

JsonWriter &JsonWriter::value(std::int64_t number)
{
	before_value();
	out_ << number;
	return *this;
}

JsonWriter &JsonWriter::value(std::uint64_t number)
{
	before_value();
	out_ << number;
	return *this;
}

JsonWriter &JsonWriter::value(bool flag)
{
	before_value();
	out_ << (flag ? "true" : "false");
	return *this;
}

} // namespace zsv
