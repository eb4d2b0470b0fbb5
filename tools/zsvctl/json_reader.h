// json_reader.h: a small JSON reader of the forms zsvctl's agent writes: objects, arrays,
// strings, unsigned numbers, booleans (no null, no signed or fractional numbers).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zsv {

// One value; an object keeps its members in the order read.
struct JsonValue {
	enum class Kind { boolean, number, string, array, object };
	Kind kind = Kind::boolean;
	bool flag = false;
	std::uint64_t number = 0;
	std::string text;
	std::vector<std::string> keys;  // of an object, beside values
	std::vector<JsonValue> values;  // of an object or an array

	const JsonValue *member(std::string_view name, Kind wanted) const
	{
		for (std::size_t i = 0; i < keys.size(); i++)
			if (keys[i] == name)
				return values[i].kind == wanted ? &values[i] : nullptr;
		return nullptr;
	}
};

// The whole text as one value; nullopt when it is not such a value.
std::optional<JsonValue> read_json(std::string_view text);

} // namespace zsv
