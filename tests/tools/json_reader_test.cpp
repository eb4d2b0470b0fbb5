// json_reader_test.cpp: the reader of the agent's JSON: the forms it writes are read back
// whole, anything else (trailing text, bad escapes, overflow, deep nesting) is refused.
#include <gtest/gtest.h>

#include <string>

#include "tools/zsvctl/json_reader.h"

namespace zsv {
namespace {

TEST(JsonReader, ReadsTheAgentsFormsAndRefusesTheRest)
{
	const std::string deep = std::string(18, '[') + std::string(18, ']');
	struct Case {
		std::string text;
		bool readable;
	};
	const Case cases[] = {
		{R"({"a":[1,true,false,"x"],"b":{}})", true},
		{" [ ] ", true},
		{"18446744073709551615", true},
		{"18446744073709551616", false}, // past 64 bits
		{R"("\u0041\n\"")", true},
		{R"("\u00e9")", false},          // the agent escapes only control characters
		{R"("\q")", false},
		{R"("open)", false},
		{"[1,]", false},
		{R"({"a" 1})", false},
		{"{} x", false},
		{"null", false},
		{"-1", false},
		{std::string(17, '[') + std::string(17, ']'), true}, // sixteen levels below the top
		{deep, false},
		{"", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(read_json(c.text).has_value(), c.readable) << c.text;
}

TEST(JsonReader, MembersAreFoundByNameAndKind)
{
	std::optional<JsonValue> value = read_json(R"({"n":7,"s":"a\tb","list":[{"t":true}]})");
	ASSERT_TRUE(value);
	ASSERT_EQ(value->kind, JsonValue::Kind::object);
	const JsonValue *n = value->member("n", JsonValue::Kind::number);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->number, 7u);
	EXPECT_EQ(value->member("n", JsonValue::Kind::string), nullptr) << "a member of another kind is not the one asked for";
	const JsonValue *s = value->member("s", JsonValue::Kind::string);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->text, "a\tb");
	const JsonValue *list = value->member("list", JsonValue::Kind::array);
	ASSERT_NE(list, nullptr);
	ASSERT_EQ(list->values.size(), 1u);
	const JsonValue *t = list->values[0].member("t", JsonValue::Kind::boolean);
	ASSERT_NE(t, nullptr);
	EXPECT_TRUE(t->flag);
	EXPECT_EQ(value->member("missing", JsonValue::Kind::number), nullptr);
}

} // namespace
} // namespace zsv
