// forwarded_reads.h: the snapshot reads that are on their way to the live device, one range
// of blocks per forwarded bio. While a range is listed, an origin write to one of its blocks
// must wait: it would change bytes the read is to return as the snapshot's.
#pragma once
#include "atomic.h"
#include "kapi.h"
#include "list.h"
#include "locks.h"
#include "types.h"

struct read_range {
	list_head link;
	u64 first, end; // the blocks first .. end - 1
};

struct forwarded_reads {
	kapi_spinlock_t lock; // ranges: completions take ranges off in interrupt context
	list_head ranges ZSV_GUARDED_BY(lock);
	list_head *listed() ZSV_REQUIRES(lock) { return &ranges; } // every use of ranges
	// Ranges listed. Ranges are added only under session_list_lock, so a reader holding it
	// that sees none needs no lock: none can appear until it lets go.
	atomic_t count;
};

void init_forwarded_reads(forwarded_reads *fr);
// Lists range; the caller holds session_list_lock, under which it found the blocks on the
// live device. Never sleeps.
void add_forwarded_read(forwarded_reads *fr, read_range *range);
// Takes range off once its read has completed; from any context.
void remove_forwarded_read(forwarded_reads *fr, read_range *range);
// Whether a listed range holds any of the blocks first .. end - 1; the caller holds
// session_list_lock.
[[nodiscard]] bool forwarded_read_overlaps(forwarded_reads *fr, u64 first, u64 end);
