// change_map.h: the changed 64 KiB units of one device: a bitmap stored in pages that exist
// only where a unit is marked, and the runs of marked units that a fetch hands out.
#pragma once
#include "kapi.h"
#include "types.h"

constexpr u64 CHANGE_UNIT_SECTORS = 128; // 64 KiB
constexpr u64 CHANGE_UNITS_PER_PAGE = KAPI_PAGE_SIZE * 8;
constexpr u32 CHANGE_PAGES_PER_PIECE = KAPI_PAGE_SIZE / sizeof(void *); // a piece is at most a page

// The caller serialises every operation on one map but all_marked, which may run beside
// them: a page that a take or a clear empties goes to retired_pages, not back to use, until
// no such reader can be looking at it any more.
struct change_map {
	u64 sectors;  // the device's length: a run that reaches the last unit ends here
	u64 units;
	u32 nr_pages;
	// Page p's entry is pieces[p / CHANGE_PAGES_PER_PIECE][p % CHANGE_PAGES_PER_PIECE]: null
	// where no unit is marked; a marker where the whole page's range is.
	page ***pieces;
	u64 runs;     // maximal runs of marked units: the extents still to be handed out
};

// The map of a device of that many sectors, nothing marked; false without memory.
bool init_change_map(change_map *map, u64 sectors, kapi_gfp_t gfp);
void free_change_map(change_map *map); // also for a zeroed map that was never set up
// Marks every unit that sectors [first, end) touch; the change in runs. Never sleeps and
// never fails: a missing page is taken from *spare, else allocated without sleeping, else
// its whole range (32768 units, 2 GiB) is marked, so a change may widen but is never lost.
long mark_changes(change_map *map, u64 first, u64 end, page **spare);
// The pages emptied by takes and clears, chained through their private words (an empty
// page counts no units).
struct retired_pages {
	page *first = nullptr;
};
// The next retired page, zeroed and counting nothing again, or null.
page *next_retired(retired_pages *retired);
// Whether every unit that sectors [first, end) touch is marked, reading the map without its
// lock: a mark seen stays until a take hands it out. A unit past the map counts as
// unmarked.
bool all_marked(const change_map *map, u64 first, u64 end);
// Takes the first run off the map, lowest sectors first: false when nothing is marked. A
// page left empty goes to *retired.
bool take_first_run(change_map *map, u64 *start, u64 *count, retired_pages *retired);
// Unmarks everything; the runs that were marked.
u64 clear_changes(change_map *map, retired_pages *retired);
// A zeroed page for the map, or null (gfp as kapi_alloc_page).
page *new_change_page(kapi_gfp_t gfp);
