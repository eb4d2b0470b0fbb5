// kallsyms.cpp: a line-by-line scan of a kernel symbol table.
#include "tools/client/kallsyms.h"

#include <sstream>
#include <string>

namespace zsv {

// Scans the table line by line for the first code symbol with exactly this name, passing over
// short lines and data symbols; a zero or unreadable address on that line ends the search.
std::optional<std::uint64_t> find_text_symbol(std::istream &table, std::string_view name)
{
	std::string line;
	while (std::getline(table, line)) {
		std::istringstream fields(line);
		std::string address, type, symbol;
		if (!(fields >> address >> type >> symbol) || symbol != name)
			continue;
		if (type != "T" && type != "t")
			continue;
		std::uint64_t value = 0;
		std::istringstream hex(address);
		if (!(hex >> std::hex >> value) || value == 0)
			return std::nullopt;
		return value;
	}
	return std::nullopt;
}

} // namespace zsv
