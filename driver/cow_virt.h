// cow_virt.h: the snapshot device's I/O path (virt_request, declared in kapi.h): reads of
// untouched blocks go to the live device, everything else to the session's IO thread.
#pragma once
#include "kapi.h"
#include "types.h"

struct cow_session;

void forward_endIO(bio *bio);
void _virt_request_submit(cow_session *cs, u64 blk, bio *bio);
