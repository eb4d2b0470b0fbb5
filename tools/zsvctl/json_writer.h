// json_writer.h: a small streaming JSON writer for zsvctl's --json output: objects,
// arrays, strings (escaped), integers and booleans on one line, commas placed for the caller.
#pragma once
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace zsv {

class JsonWriter {
public:
	explicit JsonWriter(std::ostream &out) : out_(out) {}

	JsonWriter &begin_object();
	JsonWriter &end_object();
	JsonWriter &begin_array();
	JsonWriter &end_array();
	JsonWriter &key(std::string_view name);

	JsonWriter &value(std::string_view text);
	JsonWriter &value(const char *text) { return value(std::string_view(text)); }
	JsonWriter &value(std::int64_t number);
	JsonWriter &value(std::uint64_t number);
	JsonWriter &value(bool flag);

private:
	void before_value();
	void write_string(std::string_view text);

	std::ostream &out_;
	std::vector<bool> first_in_level_; // one per open object or array
	bool after_key_ = false;
};

} // namespace zsv
