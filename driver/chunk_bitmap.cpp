// chunk_bitmap.cpp: the sparse page bitmap. Pages come and go with the ranges that hold
// set bits; each page counts its own set bits in its private word, and one spare page is
// kept so that a bit that is set and cleared again does not go to the page allocator.
// A single bit is changed in its word directly; a mask of more bits is cut into its parts
// on each page.
#include "chunk_bitmap.h"

#include "atomic.h"
#include "bit_count.h"
#include "kstring.h"
#include "locks.h"
#include "log.h"

namespace {

constexpr u32 BITS_PER_PAGE = KAPI_PAGE_SIZE * 8;
constexpr u32 PAGE_SHIFT_BITS = 15; // log2(BITS_PER_PAGE)
static_assert(1u << PAGE_SHIFT_BITS == BITS_PER_PAGE);

// Sleeping callers may reclaim but start no I/O: the bitmaps are changed while bios of the
// device are being submitted, and reclaim's writeback could wait for those very bios.
constexpr kapi_gfp_t GFP_SLEEPING = KAPI_GFP_NOIO | KAPI_GFP_HIGH | KAPI_GFP_NOWARN;
// Completion handlers may not sleep; a failed allocation is an ordinary set failure.
constexpr kapi_gfp_t GFP_COMPLETION = KAPI_GFP_ATOMIC | KAPI_GFP_NOWARN;
// A try under a lock that writers take: no sleep and no reserves, the caller refills.
constexpr kapi_gfp_t GFP_TRY = KAPI_GFP_NOWAIT | KAPI_GFP_NOWARN;

// A page's bits as words: byte b's bit k is bit 8b + k of the page, which is bit
// (8b + k) mod 64 of word (8b + k) / 64 on a little-endian machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word-wise operations read the byte layout as words");
constexpr u32 WORD_BITS = 64;
constexpr u32 WORDS_PER_PAGE = BITS_PER_PAGE / WORD_BITS;

// A bitmap that is only ever set may be read without its lock (spbm_read_mask_only_set):
// its words are stored, and its table's entries published, atomically, and read so.

// The page's bits offset .. offset + 63 as a word; those past the page's end read as clear.
u64 word_at(const u64 *words, u32 offset)
{
	const u32 word = offset / WORD_BITS;
	const u32 shift = offset % WORD_BITS;
	u64 value = read_once(&words[word]) >> shift;
	if (shift && word + 1 < WORDS_PER_PAGE)
		value |= read_once(&words[word + 1]) << (WORD_BITS - shift);
	return value;
}

// Sets, or clears, the page's bit offset + i for each bit i of bits; they all lie in the page.
void change_word_at(u64 *words, u32 offset, u64 bits, bool set)
{
	const u32 word = offset / WORD_BITS;
	const u32 shift = offset % WORD_BITS;
	const u64 low = bits << shift;
	const u64 high = shift ? bits >> (WORD_BITS - shift) : 0;
	write_once(&words[word], set ? words[word] | low : words[word] & ~low);
	if (high)
		write_once(&words[word + 1], set ? words[word + 1] | high : words[word + 1] & ~high);
}

// The part of a mask that lies in one page: bit i of bits is bit offset + i of page index,
// and bit shift + i of the mask.
struct piece {
	u32 index;
	u32 offset;
	u32 shift;
	u64 bits;
};

// The pieces of mask (bit i: bit first + i), a page each: a mask straddles two pages at
// most. Pieces without a bit are left out; returns how many there are.
unsigned pieces_of(u64 first, u64 mask, piece out[2])
{
	const auto index = static_cast<u32>(first >> PAGE_SHIFT_BITS);
	const auto offset = static_cast<u32>(first & (BITS_PER_PAGE - 1));
	const u32 room = BITS_PER_PAGE - offset; // bits of the first page from first on
	const u64 in_first = room < WORD_BITS ? mask & ((1ULL << room) - 1) : mask;
	unsigned n = 0;
	if (in_first)
		out[n++] = {index, offset, 0, in_first};
	if (room < WORD_BITS && mask >> room)
		out[n++] = {index + 1, 0, room, mask >> room};
	return n;
}

// What the one-bit and the mask changes share: the spare, the table's entries, each page's
// count of set bits and the failures they log.

// The spare page, taken for a set that lacks its page; null when there is none.
page *take_spare(sp_bitmap *spbm) ZSV_REQUIRES(spbm->lock)
{
	page *pg = spbm->cache;
	spbm->cache = nullptr;
	return pg;
}

// A page that its change does not keep becomes the spare; returns it instead when a spare is
// at hand already, to be freed once the lock is released.
page *keep_as_spare(sp_bitmap *spbm, page *pg) ZSV_REQUIRES(spbm->lock)
{
	if (spbm->cache)
		return pg;
	spbm->cache = pg;
	return nullptr;
}

// A page's bits for a change, or null, logged, when the page cannot be reached.
u64 *words_to_change(page *pg)
{
	auto *words = static_cast<u64 *>(kapi_page_address(pg));
	if (!words) {
		zsv_err("page_address has failed us!\n");
		zsv_err("SET BIT HAD ERROR!\n");
	}
	return words;
}

// A fresh page enters the table only once it can hold its bits. A spare page is all zero
// already: a new one is zeroed when allocated, outside the lock, and one comes back from the
// table only once its last bit is cleared.
void place_page(sp_bitmap *spbm, u32 index, page *pg) ZSV_REQUIRES(spbm->lock) { store_release(&spbm->pt[index], pg); }

// Counts bits of page index that have just been set, or cleared. A page whose last bit is
// cleared leaves the table: returns it then, for its change to release.
page *count_changed(sp_bitmap *spbm, u32 index, page *pg, unsigned long bits, bool set) ZSV_REQUIRES(spbm->lock)
{
	const unsigned long count = kapi_page_private(pg);
	kapi_set_page_private(pg, set ? count + bits : count - bits);
	if (set || count != bits)
		return nullptr;
	store_release(&spbm->pt[index], static_cast<page *>(nullptr));
	return pg;
}

// The log line of a set whose page cannot be had; a try stays silent, its caller refills.
void log_set_failure(kapi_gfp_t gfp)
{
	if (gfp != GFP_TRY)
		zsv_err("SET BIT ALLOC PAGE FAILURE\n");
}

// A change of one bit: one word of one page, under one lock hold. A set that finds neither
// the bit's page nor a spare gets a page with the lock released and takes the step again.
struct bit_change {
	bool set;
	u32 index;  // the bit's page
	u32 word;   // the bit's word in the page
	u64 bit;    // the bit in its word
	page *own;  // a page got for this change and not yet placed
	int result;
};

// The change under the bitmap's lock: true once it is made, false when a set lacks a page
// (nothing has changed then). Returns in *emptied a page whose last bit it cleared.
bool change_bit_locked(sp_bitmap *spbm, bit_change *c, page **emptied) ZSV_REQUIRES(spbm->lock)
{
	page *pg = spbm->pt[c->index];
	const bool fresh = !pg;
	if (fresh) {
		if (!c->set) {
			c->result = 1; // a page that is not there holds no set bit
			return true;
		}
		if (!c->own)
			c->own = take_spare(spbm);
		if (!c->own)
			return false;
		pg = c->own;
	}
	u64 *words = words_to_change(pg);
	c->result = words != nullptr;
	if (!words)
		return true;
	if (fresh) {
		place_page(spbm, c->index, pg);
		c->own = nullptr;
	}
	u64 &word = words[c->word];
	if (((word & c->bit) != 0) == c->set)
		return true;
	write_once(&word, word ^ c->bit);
	*emptied = count_changed(spbm, c->index, pg, 1, c->set);
	return true;
}

// One locked step; a page it let go of goes to the spare, or is freed after the lock.
bool change_bit_step(sp_bitmap *spbm, bit_change *c)
{
	page *to_free = nullptr;
	bool done;
	{
		spin_guard guard(&spbm->lock);
		page *unused = nullptr;
		done = change_bit_locked(spbm, c, &unused);
		// Only a set holds a page of its own, only a clear empties one: one of them at most.
		if (done && c->own) {
			unused = c->own;
			c->own = nullptr;
		}
		if (unused)
			to_free = keep_as_spare(spbm, unused);
	}
	if (to_free)
		kapi_free_page(to_free);
	return done;
}

// A change of the bits of a mask, made under the bitmap's lock in steps: a set that finds a
// page missing gets it with the lock released and takes the step again.
struct change {
	bool set;
	u64 first;
	u64 mask;         // bit i: bit first + i
	page *spares[2];  // pages got for this change and not yet placed
	unsigned nr_spares;
	page *to_free[2]; // pages to give back once the lock is released: a clear empties two
	unsigned nr_to_free; // pages at most, and a set leaves at most its two spares unused
	int result;
};

// A page no longer needed by its change: it becomes the spare, or goes back.
void release_page(sp_bitmap *spbm, change *c, page *pg) ZSV_REQUIRES(spbm->lock)
{
	if (page *surplus = keep_as_spare(spbm, pg))
		c->to_free[c->nr_to_free++] = surplus;
}

// The pages a change holds unplaced go to the spare or back.
void release_spares(sp_bitmap *spbm, change *c) ZSV_REQUIRES(spbm->lock)
{
	while (c->nr_spares)
		release_page(spbm, c, c->spares[--c->nr_spares]);
}

// The change under the bitmap's lock: 0 once it is made, else the pages a set lacks with
// the spare taken (nothing has changed then).
unsigned change_locked(sp_bitmap *spbm, change *c) ZSV_REQUIRES(spbm->lock)
{
	piece pieces[2];
	const unsigned n = pieces_of(c->first, c->mask, pieces);
	if (c->set) {
		unsigned missing = 0;
		for (unsigned i = 0; i < n; i++)
			missing += spbm->pt[pieces[i].index] == nullptr;
		if (missing > c->nr_spares && spbm->cache)
			c->spares[c->nr_spares++] = take_spare(spbm);
		if (missing > c->nr_spares)
			return missing - c->nr_spares;
	}
	c->result = 1;
	for (unsigned i = 0; i < n; i++) {
		const piece &p = pieces[i];
		page *pg = spbm->pt[p.index];
		const bool fresh = !pg;
		if (fresh && !c->set)
			continue; // a page that is not there holds no set bit
		if (fresh)
			pg = c->spares[c->nr_spares - 1];
		u64 *words = words_to_change(pg);
		if (!words) {
			c->result = 0;
			continue;
		}
		if (fresh) {
			place_page(spbm, p.index, pg);
			c->nr_spares--;
		}
		const u64 was = word_at(words, p.offset);
		const u64 changed = c->set ? p.bits & ~was : p.bits & was;
		if (!changed)
			continue;
		change_word_at(words, p.offset, changed, c->set);
		if (page *emptied = count_changed(spbm, p.index, pg, bits_in(changed), c->set))
			release_page(spbm, c, emptied);
	}
	return 0;
}

// Frees the pages the change let go of; the lock is released.
void free_released(change *c)
{
	for (unsigned i = 0; i < c->nr_to_free; i++)
		kapi_free_page(c->to_free[i]);
	c->nr_to_free = 0;
}

// One locked step; the pages it let go of are freed after the lock is released.
unsigned change_step(sp_bitmap *spbm, change *c)
{
	unsigned lacking;
	{
		spin_guard guard(&spbm->lock);
		lacking = change_locked(spbm, c);
		if (!lacking)
			release_spares(spbm, c);
	}
	free_released(c);
	return lacking;
}

// A page as the table takes it: all zero, no bit counted. Null when none is to be had.
page *new_page(kapi_gfp_t gfp)
{
	page *pg = kapi_alloc_page(gfp);
	if (!pg)
		return nullptr;
	if (void *bytes = kapi_page_address(pg))
		zsv_memset(bytes, 0, KAPI_PAGE_SIZE);
	kapi_set_page_private(pg, 0);
	return pg;
}

// A set whose pages cannot be had changes nothing: the pages it got go to the spare or back.
int give_up_set(sp_bitmap *spbm, change *c, kapi_gfp_t gfp)
{
	{
		spin_guard guard(&spbm->lock);
		release_spares(spbm, c);
	}
	free_released(c);
	log_set_failure(gfp);
	return 0;
}

// A change of a bit inside the bitmap.
int change_bit(sp_bitmap *spbm, bool set, u64 bit, kapi_gfp_t gfp)
{
	bit_change c = {set, static_cast<u32>(bit >> PAGE_SHIFT_BITS), static_cast<u32>(bit % BITS_PER_PAGE / WORD_BITS),
			1ULL << (bit % WORD_BITS), nullptr, 0};
	if (change_bit_step(spbm, &c))
		return c.result;
	// The lock is not held across the allocation; the step is taken again with the page,
	// since another change may have placed the bit's page meanwhile. It is the last step:
	// it holds a page.
	c.own = new_page(gfp);
	if (!c.own) {
		log_set_failure(gfp);
		return 0;
	}
	change_bit_step(spbm, &c);
	return c.result;
}

// As change_bit, for a bit that may lie past the bitmap's end.
int change_bit_checked(sp_bitmap *spbm, bool set, u64 bit, kapi_gfp_t gfp)
{
	if (spbm_out_of_range(spbm, bit))
		return -1;
	return change_bit(spbm, set, bit, gfp);
}

int change_mask(sp_bitmap *spbm, bool set, u64 first, u64 mask, kapi_gfp_t gfp)
{
	if (!mask)
		return 1;
	const u64 last = first + WORD_BITS - 1 - static_cast<u64>(__builtin_clzll(mask));
	if (spbm_out_of_range(spbm, last >= first ? last : first))
		return -1;
	// A mask of one bit, as a copy of a single block marks, needs no pieces: its bit is last.
	if (!(mask & (mask - 1)))
		return change_bit(spbm, set, last, gfp);
	change c = {set, first, mask, {nullptr, nullptr}, 0, {nullptr, nullptr}, 0, 0};
	// The lock is not held across the allocation; the step is taken again with the pages,
	// since other changes may have placed or emptied pages of the mask meanwhile. Each step
	// holds as many pages as the one before lacked, and a mask has two pages at most: the
	// third step is the last.
	for (unsigned lacking = change_step(spbm, &c); lacking; lacking = change_step(spbm, &c)) {
		while (lacking--) {
			page *pg = new_page(gfp);
			if (!pg)
				return give_up_set(spbm, &c, gfp);
			c.spares[c.nr_spares++] = pg;
		}
	}
	return c.result;
}

u64 low_bits(unsigned n)
{
	return n < WORD_BITS ? (1ULL << n) - 1 : ~0ULL;
}

// Under the lock: the first bit in [from, end) whose value is want, or end.
u64 find_next_locked(const sp_bitmap *spbm, u64 from, u64 end, bool want) ZSV_REQUIRES(spbm->lock)
{
	u64 bit = from;
	while (bit < end) {
		const u64 page_first = bit & ~static_cast<u64>(BITS_PER_PAGE - 1);
		const u64 page_end = page_first + BITS_PER_PAGE < end ? page_first + BITS_PER_PAGE : end;
		page *pg = spbm->pt[bit >> PAGE_SHIFT_BITS];
		const auto *words = pg ? static_cast<const u64 *>(kapi_page_address(pg)) : nullptr;
		if (!words) {
			// A page that is not there holds no set bit.
			if (!want)
				return bit;
			bit = page_end;
			continue;
		}
		while (bit < page_end) {
			const u32 offset = static_cast<u32>(bit - page_first);
			u64 word = words[offset / WORD_BITS];
			if (!want)
				word = ~word;
			word &= ~0ull << (offset % WORD_BITS);
			if (word) {
				const u64 found = page_first + offset / WORD_BITS * WORD_BITS + static_cast<u64>(__builtin_ctzll(word));
				return found < end ? found : end;
			}
			bit = page_first + (offset / WORD_BITS + 1) * WORD_BITS;
		}
	}
	return end;
}

u64 find_next(sp_bitmap *spbm, u64 from, u64 end, bool want)
{
	if (end > spbm->bits)
		end = spbm->bits;
	if (from >= end)
		return end;
	spin_guard guard(&spbm->lock);
	return find_next_locked(spbm, from, end, want);
}

} // namespace

bool spbm_out_of_range(const sp_bitmap *spbm, u64 bit)
{
	if (bit < spbm->bits)
		return false;
	zsv_err("SET BIT OUT OF RANGE %llu >=  %llu\n", bit, spbm->bits);
	return true;
}

u64 spbm_find_next_set(sp_bitmap *spbm, u64 from, u64 end) { return find_next(spbm, from, end, true); }

u64 spbm_find_next_clear(sp_bitmap *spbm, u64 from, u64 end) { return find_next(spbm, from, end, false); }

// Until it is handed out, nothing else reaches the new bitmap: nothing to lock against.
int init_spbm(sp_bitmap **out, u64 bits) ZSV_NO_THREAD_SAFETY_ANALYSIS
{
	u64 entries = (bits >> PAGE_SHIFT_BITS) + 1;
	if (entries > 0xffffffffull)
		return 1; // the page index is 32 bits wide
	auto *spbm = static_cast<sp_bitmap *>(kapi_kzalloc(sizeof(sp_bitmap), KAPI_GFP_KERNEL));
	if (!spbm)
		return 1;
	// NOLINTNEXTLINE(bugprone-sizeof-expression): a table of page pointers
	spbm->pt = static_cast<page **>(kapi_kzalloc(entries * sizeof(page *), KAPI_GFP_KERNEL));
	if (!spbm->pt) {
		kapi_kfree(spbm);
		return 1;
	}
	kapi_spin_lock_init(&spbm->lock, "sp_bitmap.lock");
	spbm->pages = static_cast<u32>(entries);
	spbm->div = BITS_PER_PAGE;
	spbm->bits = bits;
	spbm->cache = nullptr;
	*out = spbm;
	return 0;
}

// Freed with its session, after its last user: nothing to lock against.
void free_spbm(sp_bitmap *spbm) ZSV_NO_THREAD_SAFETY_ANALYSIS
{
	if (!spbm)
		return;
	if (spbm->pt) {
		for (u32 i = 0; i < spbm->pages; i++)
			if (spbm->pt[i])
				kapi_free_page(spbm->pt[i]);
		kapi_kfree(spbm->pt);
	}
	if (spbm->cache)
		kapi_free_page(spbm->cache);
	kapi_kfree(spbm);
}

int spbm_set_bit(sp_bitmap *spbm, u64 bit) { return change_bit_checked(spbm, true, bit, GFP_SLEEPING); }

int spbm_set_bit_atomic(sp_bitmap *spbm, u64 bit) { return change_bit_checked(spbm, true, bit, GFP_COMPLETION); }

int spbm_set_mask_atomic(sp_bitmap *spbm, u64 first, u64 mask) { return change_mask(spbm, true, first, mask, GFP_COMPLETION); }

int spbm_try_set_bit(sp_bitmap *spbm, u64 bit) { return change_bit_checked(spbm, true, bit, GFP_TRY); }

int spbm_try_set_mask(sp_bitmap *spbm, u64 first, u64 mask) { return change_mask(spbm, true, first, mask, GFP_TRY); }

int spbm_refill(sp_bitmap *spbm)
{
	{
		spin_guard guard(&spbm->lock);
		if (spbm->cache)
			return 1;
	}
	page *pg = new_page(GFP_SLEEPING);
	if (!pg) {
		zsv_err("SET BIT ALLOC PAGE FAILURE\n");
		return 0;
	}
	{
		spin_guard guard(&spbm->lock);
		if (!spbm->cache) {
			spbm->cache = pg;
			pg = nullptr;
		}
	}
	// Another refill placed its page first.
	if (pg)
		kapi_free_page(pg);
	return 1;
}

int spbm_unset_bit(sp_bitmap *spbm, u64 bit) { return change_bit_checked(spbm, false, bit, GFP_SLEEPING); }

int spbm_unset_mask(sp_bitmap *spbm, u64 first, u64 mask) { return change_mask(spbm, false, first, mask, GFP_SLEEPING); }

int spbm_check_bit(sp_bitmap *spbm, u64 bit)
{
	if (spbm_out_of_range(spbm, bit))
		return -1;
	const auto index = static_cast<u32>(bit >> PAGE_SHIFT_BITS);
	const auto offset = static_cast<u32>(bit % BITS_PER_PAGE);
	spin_guard guard(&spbm->lock);
	page *pg = spbm->pt[index];
	if (!pg)
		return 0;
	auto *bytes = static_cast<const u8 *>(kapi_page_address(pg));
	if (!bytes) {
		zsv_err("FAILED TO GET PAGE PTR!\n");
		return 0;
	}
	return (bytes[offset / 8] >> (offset % 8)) & 1;
}

// What both forms of spbm_read_mask read: under the lock, or, of a bitmap only ever set,
// without it, where a page once placed stays until the bitmap is freed.
static u64 read_mask(const sp_bitmap *spbm, u64 first, unsigned n) ZSV_NO_THREAD_SAFETY_ANALYSIS
{
	const u64 wanted = low_bits(n);
	if (first >= spbm->bits)
		return wanted;
	const u64 past = spbm->bits - first < n ? wanted & ~low_bits(static_cast<unsigned>(spbm->bits - first)) : 0;
	piece pieces[2];
	const unsigned count = pieces_of(first, wanted & ~past, pieces);
	u64 value = past;
	for (unsigned i = 0; i < count; i++) {
		page *pg = load_acquire(&spbm->pt[pieces[i].index]);
		const auto *words = pg ? static_cast<const u64 *>(kapi_page_address(pg)) : nullptr;
		if (words)
			value |= (word_at(words, pieces[i].offset) & pieces[i].bits) << pieces[i].shift;
	}
	return value;
}

u64 spbm_read_mask(sp_bitmap *spbm, u64 first, unsigned n)
{
	spin_guard guard(&spbm->lock);
	return read_mask(spbm, first, n);
}

u64 spbm_read_mask_only_set(const sp_bitmap *spbm, u64 first, unsigned n) { return read_mask(spbm, first, n); }
