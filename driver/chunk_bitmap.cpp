// chunk_bitmap.cpp: the sparse page bitmap. Pages come and go with the ranges that hold
// set bits; each page counts its own set bits in its private word, and one spare page is
// kept so that a bit that is set and cleared again does not go to the page allocator.
#include "chunk_bitmap.h"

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

// What one locked step of a change did.
enum class step_result { done, needs_page };

struct change {
	bool set;
	u64 bit;
	page *spare;   // a page allocated for this change and not yet placed
	page *to_free; // a page to give back once the lock is released
	int result;
};

// A page no longer needed by its change: it becomes the spare, or goes back.
void release_page(sp_bitmap *spbm, change *c, page *pg) ZSV_REQUIRES(spbm->lock)
{
	if (!spbm->cache)
		spbm->cache = pg;
	else
		c->to_free = pg;
}

// The change under the bitmap's lock. Asks for a page (needs_page) only when a set finds
// neither the bit's page nor a spare one; nothing has changed then.
step_result change_locked(sp_bitmap *spbm, change *c) ZSV_REQUIRES(spbm->lock)
{
	u32 index = static_cast<u32>(c->bit / spbm->div);
	u32 offset = static_cast<u32>(c->bit % spbm->div);
	page *pg = spbm->pt[index];
	bool fresh = false;

	if (!pg) {
		if (!c->set) {
			c->result = 1;
			return step_result::done;
		}
		if (!c->spare) {
			c->spare = spbm->cache;
			spbm->cache = nullptr;
		}
		if (!c->spare)
			return step_result::needs_page;
		pg = c->spare;
		fresh = true;
	}

	auto *bytes = static_cast<u8 *>(kapi_page_address(pg));
	if (!bytes) {
		zsv_err("page_address has failed us!\n");
		zsv_err("SET BIT HAD ERROR!\n");
		c->result = 0;
		return step_result::done;
	}
	if (fresh) {
		// The page enters the table only once it can hold its first bit. A spare page is
		// all zero already: a new one is zeroed when allocated, outside the lock, and one
		// comes back from the table only once its last bit is cleared.
		spbm->pt[index] = pg;
		c->spare = nullptr;
	}

	u8 mask = static_cast<u8>(1u << (offset % 8));
	u8 *byte = &bytes[offset / 8];
	bool was_set = (*byte & mask) != 0;
	unsigned long count = kapi_page_private(pg);
	if (c->set) {
		if (!was_set) {
			*byte |= mask;
			kapi_set_page_private(pg, count + 1);
		}
	} else if (was_set) {
		*byte &= static_cast<u8>(~mask);
		kapi_set_page_private(pg, --count);
		if (count == 0) {
			spbm->pt[index] = nullptr;
			release_page(spbm, c, pg);
		}
	}
	c->result = 1;
	return step_result::done;
}

// One locked step; the page it let go of is freed after the lock is released.
step_result change_step(sp_bitmap *spbm, change *c)
{
	step_result r;
	{
		spin_guard guard(&spbm->lock);
		r = change_locked(spbm, c);
		if (r == step_result::done && c->spare) {
			release_page(spbm, c, c->spare);
			c->spare = nullptr;
		}
	}
	if (c->to_free) {
		kapi_free_page(c->to_free);
		c->to_free = nullptr;
	}
	return r;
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

int change_bit(sp_bitmap *spbm, bool set, u64 bit, kapi_gfp_t gfp)
{
	if (spbm_out_of_range(spbm, bit))
		return -1;
	change c = {set, bit, nullptr, nullptr, 0};
	if (change_step(spbm, &c) == step_result::done)
		return c.result;
	// The lock is not held across the allocation; the step is taken again with the page,
	// since another change may have installed the bit's page meanwhile.
	c.spare = new_page(gfp);
	if (!c.spare) {
		if (gfp != GFP_TRY)
			zsv_err("SET BIT ALLOC PAGE FAILURE\n");
		return 0;
	}
	change_step(spbm, &c);
	return c.result;
}

// A page's bits as words: byte b's bit k is bit 8b + k of the page, which is bit
// (8b + k) mod 64 of word (8b + k) / 64 on a little-endian machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word-wise search reads the byte layout as words");
constexpr u32 WORD_BITS = 64;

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

int spbm_set_bit(sp_bitmap *spbm, u64 bit) { return change_bit(spbm, true, bit, GFP_SLEEPING); }

int spbm_set_bit_atomic(sp_bitmap *spbm, u64 bit) { return change_bit(spbm, true, bit, GFP_COMPLETION); }

int spbm_try_set_bit(sp_bitmap *spbm, u64 bit) { return change_bit(spbm, true, bit, GFP_TRY); }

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

int spbm_unset_bit(sp_bitmap *spbm, u64 bit) { return change_bit(spbm, false, bit, GFP_SLEEPING); }

int spbm_check_bit(sp_bitmap *spbm, u64 bit)
{
	if (spbm_out_of_range(spbm, bit))
		return -1;
	u32 index = static_cast<u32>(bit / spbm->div);
	u32 offset = static_cast<u32>(bit % spbm->div);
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
