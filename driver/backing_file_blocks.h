// backing_file_blocks.h: the blocks of a backing file that lives on its session's own device.
// Users with a single volume keep the backing file there. Its writes, whoever issues them
// (the lent thread, or the flusher writing its pages back later), would be copied into new
// slots whose writeback is copied again, without end. So such a file must be preallocated
// before the start: in the snapshot its blocks belong to that file, whose contents there
// nobody needs, so they need no preserving. At the loan its extents become the session's
// own blocks, whose writes pass the interceptor uncopied (still recorded for change
// tracking); every other write, the lent task's too, is preserved as any other. The file
// may not grow past its preallocated size (new blocks would come from space the snapshot
// may still need), and its writes keep its times. Best preallocated written (zeroed by the
// device, FALLOC_FL_WRITE_ZEROES): unwritten extents convert as copies land, and each
// conversion is a metadata and log write to preserve, until the log has wrapped once.
#pragma once
#include "kapi.h"
#include "session.h"
#include "types.h"


enum class own_file_claim {
	other_device,    // the file lives elsewhere: nothing to do
	claimed,         // its blocks are the session's own from now on
	no_block_map,    // its file system cannot say where its blocks are
	not_preallocated, // empty, with holes, or with blocks of no fixed place: not preallocated whole
	no_memory,
};

// At the loan, before the thread serves: when file lives on cs's device (or on a partition
// of the whole disk cs is of), makes its preallocated blocks the session's own, using the
// lent buffer [ubuf, ubuf + size) for the file system's block map. *limit is then the file's size, which its slots may not pass.
// At load: no session has own blocks.
void init_own_blocks();
[[nodiscard]] own_file_claim claim_own_blocks(cow_session *cs, file *file, unsigned long ubuf, int size, kapi_loff_t *limit);
// When the thread leaves: the session has no own blocks any more.
void release_own_blocks(cow_session *cs);
// In the interceptor, under session_list_lock, for a write and the running sessions it falls
// into: true when it lies wholly within the own blocks of every one of them (at least one).
// It is then handed on without a copy (and recorded for change tracking as any other).
[[nodiscard]] bool is_backing_file_write(bio *bio, const session_set *sessions) ZSV_REQUIRES(session_list_lock);
// Under session_list_lock: whether sectors first .. end - 1 of cs's device hold one of its
// own blocks. A first write copies more than it touches only where none is.
[[nodiscard]] bool overlaps_own_blocks(const cow_session *cs, sector_t first, sector_t end);
// Under session_list_lock: whether sectors first .. end - 1 of cs's device all lie in one of
// its own blocks. A write copies none of them: the file's contents there need no preserving.
[[nodiscard]] bool within_own_blocks(const cow_session *cs, sector_t first, sector_t end);
