// display_test.cpp: the text forms zsvctl prints: UTC times, intervals, mode names, and
// JSON strings with their escapes.
#include <gtest/gtest.h>

#include <sstream>

#include "driver/zsvdriver.h"
#include "tools/display.h"
#include "tools/json_writer.h"

namespace zsv {
namespace {

TEST(Display, TimesAreUtc)
{
	const std::pair<unsigned long, const char *> cases[] = {
		{0, "1970-01-01T00:00:00Z"},
		{951782400, "2000-02-29T00:00:00Z"},
		{1766402405, "2025-12-22T11:20:05Z"},
	};
	for (const auto &[seconds, text] : cases)
		EXPECT_EQ(format_time(seconds), text);
}

TEST(Display, IntervalsKeepEveryNanosecond)
{
	const std::pair<Interval, const char *> cases[] = {
		{{0, 0}, "0.000000000s"},
		{{0, 1}, "0.000000001s"},
		{{12, 999999999}, "12.999999999s"},
	};
	for (const auto &[interval, text] : cases)
		EXPECT_EQ(format_interval(interval), text);
}

TEST(Display, ModeBitsByNameAndUnknownBitsInHex)
{
	const std::pair<int, const char *> cases[] = {
		{0, "none"},
		{CTS, "CTS"},
		{CTS | STARTED | USER_SPACE_FILE, "CTS|STARTED|USER_SPACE_FILE"},
		{USER_SPACE_FILE | 0x10, "USER_SPACE_FILE|0x10"},
		{static_cast<int>(0x80000000u), "0x80000000"},
	};
	for (const auto &[mode, text] : cases)
		EXPECT_EQ(format_mode(mode), text) << mode;
}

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
	json.key("b").begin_array().value(true).value(false).begin_object().end_object().begin_array().end_array().end_array();
	json.key("c").value(std::uint64_t{18446744073709551615ULL});
	json.end_object();
	EXPECT_EQ(out.str(), "{\"a\":-1,\"b\":[true,false,{},[]],\"c\":18446744073709551615}");
}

} // namespace
} // namespace zsv
