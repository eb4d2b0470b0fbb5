// cow_request.h: the interceptor installed as submit_bio of every disk with a running
// session or change tracking, and the copy-out of a block before its first overwrite.
#pragma once
#include "kapi.h"
#include "types.h"

struct cow_session;

void cow_request(bio *bio);
int cow_block(cow_session *cs, u64 blk, block_device *bdev); // 1 issued, 0 not (nothing left allocated)
void copy_block_endIO(bio *bio);
void write_block_endIO(bio *bio);
int current_outstanding_writes();
