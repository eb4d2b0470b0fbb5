// symbols.cpp: the kernel symbol table the driver looks addresses up in, and whether a
// symbol's code begins with ENDBR64. By default it holds only blk_mq_submit_bio, at the
// sim's multi-queue submit entry and sealed (no ENDBR64) like Debian's kernel builds it.
#include <cstring>
#include <mutex>

#include "driver/kapi.h"
#include "sim/reset.h"
#include "sim/sim.h"

namespace sim {

namespace {
struct Symbols {
	std::mutex lock;
	std::vector<Symbol> table;
	bool ibt_enforced = false;
};

Symbols &symbols()
{
	static Symbols s;
	return s;
}

std::vector<Symbol> default_table()
{
	return {Symbol{"blk_mq_submit_bio", reinterpret_cast<unsigned long>(&sim::blk_mq_submit_bio), 1, true}};
}

// The symbol holding addr, by value; found is false when none does.
struct Found {
	bool found;
	Symbol symbol;
};

Found symbol_at(unsigned long addr)
{
	Symbols &s = symbols();
	std::lock_guard<std::mutex> g(s.lock);
	if (s.table.empty())
		s.table = default_table();
	for (const Symbol &sym : s.table) {
		if (addr >= sym.address && addr - sym.address < sym.size)
			return Found{true, sym};
	}
	return Found{false, Symbol{}};
}
} // namespace

void add_symbol(const Symbol &symbol)
{
	Symbols &s = symbols();
	std::lock_guard<std::mutex> g(s.lock);
	if (s.table.empty())
		s.table = default_table();
	s.table.push_back(symbol);
}

void set_ibt_enforced(bool on)
{
	std::lock_guard<std::mutex> g(symbols().lock);
	symbols().ibt_enforced = on;
}

void reset_symbols()
{
	Symbols &s = symbols();
	std::lock_guard<std::mutex> g(s.lock);
	s.table = default_table();
	s.ibt_enforced = false;
}

} // namespace sim

extern "C" {

int kapi_lookup_symbol(unsigned long addr, char *name, unsigned long size, unsigned long *offset)
{
	sim::Found hit = sim::symbol_at(addr);
	if (!hit.found)
		return 0;
	if (size > 0) {
		std::size_t n = std::min<std::size_t>(hit.symbol.name.size(), size - 1);
		std::memcpy(name, hit.symbol.name.data(), n);
		name[n] = '\0';
	}
	*offset = addr - hit.symbol.address;
	return 1;
}

int kapi_ibt_enforced(void)
{
	std::lock_guard<std::mutex> g(sim::symbols().lock);
	return sim::symbols().ibt_enforced ? 1 : 0;
}

int kapi_code_begins_with_endbr(unsigned long addr)
{
	sim::Found hit = sim::symbol_at(addr);
	return hit.found && hit.symbol.address == addr && !hit.symbol.sealed ? 1 : 0;
}

} // extern "C"
