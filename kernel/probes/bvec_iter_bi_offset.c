/* The offset into the current bvec of a bio's iterator is bi_offset (it was bi_bvec_done). */
#include <linux/bvec.h>

static inline unsigned int probe(const struct bvec_iter *iter)
{
	return iter->bi_offset;
}
