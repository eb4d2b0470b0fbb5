// origin_write.h: the interceptor installed as submit_bio of every disk with a running
// session or change tracking, and the copy-out of a block before its first overwrite.
#pragma once
#include "kapi.h"
#include "types.h"

struct cow_session;
struct held_write;

// The bio sets of the interceptor's own bios (pieces of long writes, copy-out reads): made
// at load, destroyed at removal once no session is left to use them. Parked writes are
// resubmitted by the worker of the session whose copy they waited for (cow_session's
// resubmitter), so that a session whose store is slow holds back only its own writes.
[[nodiscard]] int init_held_writes(); // 0, or -1 with an error line
void exit_held_writes();

void cow_request(bio *bio);
// Issues one copy-out read of count consecutive blocks from blk (at most 64), counted in
// held when a write waits parked for it, allocating with gfp (GFP_NOIO, or GFP_NOWAIT for a
// write that may not sleep). 1 issued, 0 not (nothing left allocated).
[[nodiscard]] int cow_blocks(cow_session *cs, u64 blk, unsigned count, block_device *bdev, held_write *held,
			     kapi_gfp_t gfp = KAPI_GFP_NOIO);
[[nodiscard]] inline int cow_block(cow_session *cs, u64 blk, block_device *bdev) { return cow_blocks(cs, blk, 1, bdev, nullptr); }
void copy_block_endIO(bio *bio);
void write_block_endIO(bio *bio);
[[nodiscard]] int current_outstanding_writes();
// Sends a bio that met blocks in others' hands round again, after an io_schedule when
// nothing else of its submitter is pending: whoever holds them gets to run and let them go,
// on a kernel that does not preempt too.
void resubmit_after_yield(bio *bio);
