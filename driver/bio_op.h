// bio_op.h: the one test of a bio's operation that the driver makes.
#pragma once
#include "kapi.h"

// Whether the bio changes its device: the kernel's op_is_write, true for every odd
// operation (a write, a discard, a write of zeroes).
[[nodiscard]] inline bool bio_is_write(const bio *bio) { return (kapi_bio_opf(bio) & 1u) != 0; }
