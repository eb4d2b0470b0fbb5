// chunk_bitmap.h: the sparse page bitmap. One bit per block, stored one 4 KiB page per
// 32768-bit range that has a bit set, with one spare page kept at hand.
#pragma once
#include "kapi.h"
#include "locks.h"
#include "types.h"

struct sp_bitmap {
	kapi_spinlock_t lock;                // the table's entries, the spare and the pages' contents
	page **pt ZSV_PT_GUARDED_BY(lock);   // pages entries, empty where no bit is set
	page *cache ZSV_GUARDED_BY(lock);    // the spare page, or empty
	u32 pages;                           // fixed at creation, like div and bits
	u32 div;                             // bits per page: 32768
	u64 bits;                            // valid bits are 0 .. bits - 1
};

[[nodiscard]] int init_spbm(sp_bitmap **out, u64 bits);     // 0 on success, 1 when allocation fails
void free_spbm(sp_bitmap *spbm);
// 1 set, 0 no page to be had, -1 out of range. May sleep to get a page.
[[nodiscard]] int spbm_set_bit(sp_bitmap *spbm, u64 bit);
// As spbm_set_bit, for completion context: never sleeps for its page.
[[nodiscard]] int spbm_set_bit_atomic(sp_bitmap *spbm, u64 bit);
// As spbm_set_bit for a caller holding a lock that writers take: never sleeps, dips into no
// reserve, logs nothing; 0 when the bit's page is not to be had now (nothing has changed),
// so that the caller lets the lock go, calls spbm_refill and tries again.
[[nodiscard]] int spbm_try_set_bit(sp_bitmap *spbm, u64 bit);
// Makes sure a spare page is at hand for the next set; 1, or 0 having logged. May sleep.
[[nodiscard]] int spbm_refill(sp_bitmap *spbm);
int spbm_unset_bit(sp_bitmap *spbm, u64 bit); // 1 clear, 0 page failure, -1 out of range; never allocates
[[nodiscard]] int spbm_check_bit(sp_bitmap *spbm, u64 bit); // 1 or 0, -1 out of range
// Whether bit lies past the bitmap's end; logs so when it does, as every operation does.
[[nodiscard]] bool spbm_out_of_range(const sp_bitmap *spbm, u64 bit);
// The first bit in [from, end) that is set, or clear, or end when there is none: one lock
// hold, a word at a time, a page at a time where no page holds bits. end is cut to the
// bitmap's size, so a range that runs past it answers at most the size.
[[nodiscard]] u64 spbm_find_next_set(sp_bitmap *spbm, u64 from, u64 end);
[[nodiscard]] u64 spbm_find_next_clear(sp_bitmap *spbm, u64 from, u64 end);

// Word-wise forms for runs of up to 64 bits, one lock hold each, a run's two pages included
// where it straddles them. A mask names bits from a first one: its bit i is bit first + i.
// The bits first .. first + n - 1 (n at most 64) as a mask; bits past the bitmap's end read
// as set, as a block past a device's end counts as preserved, and are not logged.
[[nodiscard]] u64 spbm_read_mask(sp_bitmap *spbm, u64 first, unsigned n);
// As spbm_read_mask without the lock, for a bitmap whose bits are never cleared while it
// lives: each bit reads as it was at some moment of the call, a set one never as clear
// after a read that ordered itself after its setting (a lock taken since, say).
[[nodiscard]] u64 spbm_read_mask_only_set(const sp_bitmap *spbm, u64 first, unsigned n);
// As spbm_try_set_bit for the bits of mask: 1 all set; 0 when a page they need is not to
// be had without sleeping (nothing has changed); -1, logged, when one lies past the end
// (nothing has changed either).
[[nodiscard]] int spbm_try_set_mask(sp_bitmap *spbm, u64 first, u64 mask);
// As spbm_set_bit_atomic for the bits of mask: 1, 0 (nothing has changed) or -1 as above.
[[nodiscard]] int spbm_set_mask_atomic(sp_bitmap *spbm, u64 first, u64 mask);
// As spbm_unset_bit for the bits of mask: 1 clear, 0 page failure, -1 as above.
int spbm_unset_mask(sp_bitmap *spbm, u64 first, u64 mask);
