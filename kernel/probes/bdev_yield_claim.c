/* bdev_yield_claim gives up a block device's claim without closing it. */
#include <linux/blkdev.h>

static inline void probe(struct file *bdev_file)
{
	bdev_yield_claim(bdev_file);
}
