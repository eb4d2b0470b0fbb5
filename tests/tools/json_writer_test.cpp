// json_writer_test.cpp: the JSON zsvctl writes: strings with their escapes, and commas in
// nested objects and arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include "tools/zsvctl/json_writer.h"

namespace zsv {
namespace {

// The writer's output is compared byte for byte, so the escapes, the commas and the absence of
// spaces are all fixed here.
TEST(JsonText, StringsAreEscaped)
{
	const std::pair<std::string, const char *> cases[] = {
		{"plain", "\"plain\""},
		{"quote \" and \\", "\"quote \\\" and \\\\\""},
		{"tab\tnew\nline\r", "\"tab\\tnew\\nline\\r\""},
		{std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
		{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
	};
	for (const auto &[text, json] : cases) {
		std::ostringstream out;
		JsonWriter(out).value(text);
		EXPECT_EQ(out.str(), json);
	}
}

TEST(JsonText, NestingPlacesCommasBetweenMembers)
{
	std::ostringstream out;
	JsonWriter json(out);
	json.begin_object();
	json.key("a").value(std::int64_t{-1});
	// Empty containers after other values check the comma before an opening bracket.
	json.key("b").begin_array().value(true).value(false).begin_object().end_object().begin_array().end_array().end_array();
	// The largest unsigned value would print as -1 if it went through a signed type.
	json.key("c").value(std::uint64_t{18446744073709551615ULL});
	json.end_object();
	EXPECT_EQ(out.str(), "{\"a\":-1,\"b\":[true,false,{},[]],\"c\":18446744073709551615}");
}

} // namespace
} // namespace zsv
