// change_map.cpp: the changed units of one device. Each page holds 32768 unit bits and
// counts its marked units in its private word; a page whose range could not get a page of
// its own is marked whole by a marker in the table, which costs no memory. The table comes
// in pieces of at most a page each: a device of many TiB must not need one allocation of
// high order when its tracking starts, where fragmentation alone could make it fail.
#include "change_map.h"

#include "atomic.h"
#include "bit_count.h"
#include "kstring.h"

namespace {

constexpr u64 WORD_BITS = 64;
constexpr u64 WORDS_PER_PAGE = CHANGE_UNITS_PER_PAGE / WORD_BITS;
constexpr u64 ALL = ~u64{0};
// Never dereferenced: a table entry meaning "every unit of this page's range".
page *const WHOLE_PAGE = reinterpret_cast<page *>(static_cast<unsigned long>(1));
// In bio submission: no sleeping; the atomic reserves are worth a change history.
constexpr kapi_gfp_t GFP_MARK = KAPI_GFP_ATOMIC | KAPI_GFP_NOWARN;

u64 *words_of(page *pg) { return static_cast<u64 *>(kapi_page_address(pg)); }
u64 page_first(u32 p) { return static_cast<u64>(p) * CHANGE_UNITS_PER_PAGE; }
u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }
u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }
u32 pieces_for(u32 pages) { return static_cast<u32>((u64{pages} + CHANGE_PAGES_PER_PIECE - 1) / CHANGE_PAGES_PER_PIECE); }
// The entries of piece i: all but the last piece are full.
u32 entries_in(const change_map *map, u32 i) { return min_u32(CHANGE_PAGES_PER_PIECE, map->nr_pages - i * CHANGE_PAGES_PER_PIECE); }

// The table entry of page p. all_marked reads entries and words beside their writers, so
// these store them atomically: a page is zeroed before its entry publishes it.
page *&entry(const change_map *map, u32 p) { return map->pieces[p / CHANGE_PAGES_PER_PIECE][p % CHANGE_PAGES_PER_PIECE]; }
void set_entry(const change_map *map, u32 p, page *pg) { store_release(&entry(map, p), pg); }

bool marked(const change_map *map, u64 unit)
{
	if (unit >= map->units)
		return false;
	page *pg = entry(map, static_cast<u32>(unit / CHANGE_UNITS_PER_PAGE));
	if (!pg || pg == WHOLE_PAGE)
		return pg != nullptr;
	const u64 bit = unit % CHANGE_UNITS_PER_PAGE;
	return (words_of(pg)[bit / WORD_BITS] >> (bit % WORD_BITS)) & 1;
}

// How the runs change when [first, end), all unmarked, becomes marked.
long runs_joined(const change_map *map, u64 first, u64 end)
{
	return 1 - (first > 0 && marked(map, first - 1)) - marked(map, end);
}

// The first unit at or after from that is marked (want true) or unmarked (want false);
// units when there is none.
u64 next_unit(const change_map *map, u64 from, bool want)
{
	u64 unit = from;
	while (unit < map->units) {
		const u32 p = static_cast<u32>(unit / CHANGE_UNITS_PER_PAGE);
		page *pg = entry(map, p);
		if (!pg || pg == WHOLE_PAGE) {
			if ((pg != nullptr) == want)
				return unit;
			unit = page_first(p + 1);
			continue;
		}
		const u64 *words = words_of(pg);
		u64 w = (unit % CHANGE_UNITS_PER_PAGE) / WORD_BITS;
		u64 word = (want ? words[w] : ~words[w]) & (ALL << (unit % WORD_BITS));
		while (!word && ++w < WORDS_PER_PAGE)
			word = want ? words[w] : ~words[w];
		if (word)
			return min_u64(page_first(p) + w * WORD_BITS + static_cast<u64>(__builtin_ctzll(word)), map->units);
		unit = page_first(p + 1);
	}
	return map->units;
}

void retire(page *pg, retired_pages *retired)
{
	kapi_set_page_private(pg, reinterpret_cast<unsigned long>(retired->first));
	retired->first = pg;
}

// Unmarks [first, end), which lies in page p and whose marked units are all the page has
// when the page is a marker.
void unmark_in_page(change_map *map, u32 p, u64 first, u64 end, retired_pages *retired)
{
	page *pg = entry(map, p);
	if (!pg)
		return;
	if (pg == WHOLE_PAGE) {
		set_entry(map, p, nullptr);
		return;
	}
	u64 *words = words_of(pg);
	unsigned long count = kapi_page_private(pg);
	for (u64 bit = first - page_first(p); bit < end - page_first(p);) {
		const u64 w = bit / WORD_BITS, lo = bit % WORD_BITS;
		const u64 hi = min_u64(WORD_BITS, lo + (end - page_first(p) - bit));
		const u64 mask = (hi - lo == WORD_BITS) ? ALL : (((u64{1} << (hi - lo)) - 1) << lo);
		count -= bits_in(words[w] & mask);
		write_once(&words[w], words[w] & ~mask);
		bit += hi - lo;
	}
	kapi_set_page_private(pg, count);
	if (count == 0) {
		set_entry(map, p, nullptr);
		retire(pg, retired); // all zero again
	}
}

void unmark(change_map *map, u64 first, u64 end, retired_pages *retired)
{
	while (first < end) {
		const u32 p = static_cast<u32>(first / CHANGE_UNITS_PER_PAGE);
		const u64 stop = min_u64(end, page_first(p + 1));
		unmark_in_page(map, p, first, stop, retired);
		first = stop;
	}
}

} // namespace

page *next_retired(retired_pages *retired)
{
	page *pg = retired->first;
	if (pg) {
		retired->first = reinterpret_cast<page *>(kapi_page_private(pg));
		kapi_set_page_private(pg, 0);
	}
	return pg;
}

bool all_marked(const change_map *map, u64 first, u64 end)
{
	if (first >= end || end > map->sectors)
		return false;
	const u64 last = (end - 1) / CHANGE_UNIT_SECTORS;
	for (u64 unit = first / CHANGE_UNIT_SECTORS; unit <= last; unit++) {
		page *pg = load_acquire(&entry(map, static_cast<u32>(unit / CHANGE_UNITS_PER_PAGE)));
		if (pg == WHOLE_PAGE)
			continue;
		if (!pg)
			return false;
		const u64 bit = unit % CHANGE_UNITS_PER_PAGE;
		if (!((read_once(&words_of(pg)[bit / WORD_BITS]) >> (bit % WORD_BITS)) & 1))
			return false;
	}
	return true;
}

page *new_change_page(kapi_gfp_t gfp)
{
	page *pg = kapi_alloc_page(gfp);
	if (!pg)
		return nullptr;
	void *bytes = kapi_page_address(pg);
	if (!bytes) {
		kapi_free_page(pg);
		return nullptr;
	}
	zsv_memset(bytes, 0, KAPI_PAGE_SIZE);
	kapi_set_page_private(pg, 0);
	return pg;
}

bool init_change_map(change_map *map, u64 sectors, kapi_gfp_t gfp)
{
	const u64 units = (sectors + CHANGE_UNIT_SECTORS - 1) / CHANGE_UNIT_SECTORS;
	const u64 pages = (units + CHANGE_UNITS_PER_PAGE - 1) / CHANGE_UNITS_PER_PAGE;
	if (pages > 0xffffffffull)
		return false;
	*map = change_map{};
	map->sectors = sectors;
	map->units = units;
	map->nr_pages = static_cast<u32>(pages);
	if (pages == 0)
		return true;
	const u32 pieces = pieces_for(map->nr_pages);
	// NOLINTNEXTLINE(bugprone-sizeof-expression): a table of pieces of page pointers
	map->pieces = static_cast<page ***>(kapi_kzalloc(pieces * sizeof(page **), gfp | KAPI_GFP_NOWARN));
	if (!map->pieces)
		return false;
	for (u32 i = 0; i < pieces; i++) {
		// NOLINTNEXTLINE(bugprone-sizeof-expression): a piece of page pointers
		map->pieces[i] = static_cast<page **>(kapi_kzalloc(entries_in(map, i) * sizeof(page *), gfp | KAPI_GFP_NOWARN));
		if (!map->pieces[i]) {
			free_change_map(map);
			return false;
		}
	}
	return true;
}

void free_change_map(change_map *map)
{
	for (u32 i = 0; map->pieces && i < pieces_for(map->nr_pages); i++) {
		if (!map->pieces[i])
			break; // a map whose set-up failed here
		for (u32 e = 0; e < entries_in(map, i); e++)
			if (map->pieces[i][e] && map->pieces[i][e] != WHOLE_PAGE)
				kapi_free_page(map->pieces[i][e]);
		kapi_kfree(map->pieces[i]);
	}
	kapi_kfree(map->pieces);
	*map = change_map{};
}

long mark_changes(change_map *map, u64 first, u64 end, page **spare)
{
	if (first >= end || first >= map->sectors)
		return 0;
	const u64 last = min_u64((end - 1) / CHANGE_UNIT_SECTORS, map->units - 1);
	long runs = 0;
	for (u64 unit = first / CHANGE_UNIT_SECTORS; unit <= last; unit++) {
		const u32 p = static_cast<u32>(unit / CHANGE_UNITS_PER_PAGE);
		page *pg = entry(map, p);
		if (pg == WHOLE_PAGE)
			continue;
		if (!pg) {
			if (*spare) {
				pg = *spare;
				*spare = nullptr;
			} else {
				pg = new_change_page(GFP_MARK);
			}
			if (!pg) {
				const u64 end_unit = min_u64(page_first(p + 1), map->units);
				runs += runs_joined(map, page_first(p), end_unit);
				set_entry(map, p, WHOLE_PAGE);
				unit = end_unit - 1;
				continue;
			}
			set_entry(map, p, pg);
		}
		const u64 bit = unit % CHANGE_UNITS_PER_PAGE;
		u64 *word = &words_of(pg)[bit / WORD_BITS];
		const u64 mask = u64{1} << (bit % WORD_BITS);
		if (*word & mask)
			continue;
		runs += runs_joined(map, unit, unit + 1);
		write_once(word, *word | mask);
		kapi_set_page_private(pg, kapi_page_private(pg) + 1);
	}
	map->runs += static_cast<u64>(runs); // a join makes runs negative: the sum wraps back
	return runs;
}

bool take_first_run(change_map *map, u64 *start, u64 *count, retired_pages *retired)
{
	if (map->runs == 0)
		return false;
	const u64 first = next_unit(map, 0, true);
	if (first >= map->units)
		return false;
	const u64 end = next_unit(map, first, false);
	unmark(map, first, end, retired);
	map->runs--;
	*start = first * CHANGE_UNIT_SECTORS;
	*count = min_u64(end * CHANGE_UNIT_SECTORS, map->sectors) - *start;
	return true;
}

u64 clear_changes(change_map *map, retired_pages *retired)
{
	const u64 runs = map->runs;
	unmark(map, 0, map->units, retired);
	map->runs = 0;
	return runs;
}
