// SPDX-License-Identifier: GPL-2.0
/* kapi_constants.c: build-time proof that the numbers kapi.h hands the driver (errors, block
 * statuses, request operations, log levels, device-number encoding, sizes) are the kernel's,
 * so the driver's values can be passed through the binding untranslated. */
#include <linux/blk_types.h>
#include <linux/errno.h>
#include <linux/falloc.h>
#include <linux/kdev_t.h>
#include <linux/kern_levels.h>
#include <linux/mm.h>
#include <linux/threads.h>
#include "kapi.h"

// Compares the binding's constants and type sizes with the kernel's at compile time, so a mismatch
// stops the build and nothing is left to run. Errors are compared as positive numbers; the
// binding's functions return them negated.
static_assert(KAPI_EPERM == EPERM);
static_assert(KAPI_EINTR == EINTR);
static_assert(KAPI_EIO == EIO);
static_assert(KAPI_ENXIO == ENXIO);
static_assert(KAPI_EAGAIN == EAGAIN);
static_assert(KAPI_ENOMEM == ENOMEM);
static_assert(KAPI_EACCES == EACCES);
static_assert(KAPI_EBUSY == EBUSY);
static_assert(KAPI_ENODEV == ENODEV);
static_assert(KAPI_EINVAL == EINVAL);
static_assert(KAPI_ENOTTY == ENOTTY);
static_assert(KAPI_ENOSPC == ENOSPC);
static_assert(KAPI_EOPNOTSUPP == EOPNOTSUPP);
static_assert(KAPI_ERESTARTSYS == ERESTARTSYS);

// Width matters as well as value, since kapi_bio.c casts statuses in both directions.
static_assert(sizeof(kapi_blk_status_t) == sizeof(blk_status_t));
static_assert(KAPI_BLK_STS_OK == (__force unsigned char)BLK_STS_OK);
static_assert(KAPI_BLK_STS_IOERR == (__force unsigned char)BLK_STS_IOERR);
static_assert(KAPI_BLK_STS_AGAIN == (__force unsigned char)BLK_STS_AGAIN);

static_assert(KAPI_REQ_OP_READ == REQ_OP_READ);
static_assert(KAPI_REQ_OP_WRITE == REQ_OP_WRITE);
static_assert(KAPI_REQ_OP_FLUSH == REQ_OP_FLUSH);
static_assert(KAPI_REQ_OP_DISCARD == REQ_OP_DISCARD);
static_assert(KAPI_REQ_NOWAIT == (__force unsigned int)REQ_NOWAIT);
static_assert(KAPI_REQ_ATOMIC == (__force unsigned int)REQ_ATOMIC);
// The operation fills the low eight bits of a bio's opf and the flags lie above them.
static_assert(REQ_OP_MASK == 0xff);

static_assert(KAPI_LOG_ERR == LOGLEVEL_ERR);
static_assert(KAPI_LOG_WARNING == LOGLEVEL_WARNING);
static_assert(KAPI_LOG_INFO == LOGLEVEL_INFO);

static_assert(sizeof(kapi_dev_t) == sizeof(dev_t));
// With 20 minor bits, both sides give 121 * 1048576 + 255 = 126877951.
static_assert(KAPI_MKDEV(121, 255) == MKDEV(121, 255));
// These are the largest 12-bit major and 20-bit minor, so every bit of the number is set; the
// unsigned operands keep the shift out of a sign bit.
static_assert(KAPI_MAJOR(MKDEV(4095u, 1048575u)) == 4095 && KAPI_MINOR(MKDEV(4095u, 1048575u)) == 1048575);
static_assert(sizeof(kapi_sector_t) == sizeof(sector_t));

// Page size and processor limit follow the kernel's configuration, so these two can fail on one
// build and pass on another.
static_assert(KAPI_PAGE_SIZE == PAGE_SIZE);
static_assert(KAPI_NR_CPUS == NR_CPUS);
static_assert(KAPI_FALLOC_FL_ZERO_RANGE == FALLOC_FL_ZERO_RANGE);
