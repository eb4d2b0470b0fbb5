// kallsyms.h: finding the addresses of kernel functions in the kernel's symbol table
// (/proc/kallsyms), which the driver needs for functions the kernel does not export to
// modules.
#pragma once
#include <cstdint>
#include <istream>
#include <optional>
#include <string_view>

namespace zsv {

inline constexpr const char *kKallsymsPath = "/proc/kallsyms";

// The address of the text (code) symbol name in a table in /proc/kallsyms form
// ("ffffffff81234560 T name [module]"). Absent when the name is missing or its address
// reads as 0, as the kernel shows every address to readers it does not trust.
std::optional<std::uint64_t> find_text_symbol(std::istream &table, std::string_view name);

} // namespace zsv
