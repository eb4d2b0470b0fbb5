// snapshot_io.h: the snapshot device's I/O path (virt_request, declared in kapi.h): reads of
// blocks still untouched go to the live device in runs, everything else to the session's
// IO thread.
#pragma once
#include "kapi.h"
#include "types.h"

// The completion of a read forwarded to the live device: takes its run off the forwarded
// reads and completes the bio as its submitter set it up.
void forward_endIO(bio *bio);
