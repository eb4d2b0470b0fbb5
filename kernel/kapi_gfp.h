/* kapi_gfp.h: the translation of kapi allocation modes into the kernel's gfp flags, shared by
 * every file of the binding that allocates. */
#ifndef ZSV_KAPI_GFP_H
#define ZSV_KAPI_GFP_H
#include <linux/gfp.h>
#include "kapi.h"

static inline gfp_t kapi_to_gfp(kapi_gfp_t gfp)
{
	gfp_t flags;

	switch (gfp & KAPI_GFP_MODE_MASK) {
	case KAPI_GFP_NOIO:
		flags = GFP_NOIO;
		break;
	case KAPI_GFP_NOFS:
		flags = GFP_NOFS;
		break;
	case KAPI_GFP_ATOMIC:
		flags = GFP_ATOMIC;
		break;
	case KAPI_GFP_NOWAIT:
		flags = GFP_NOWAIT;
		break;
	default:
		flags = GFP_KERNEL;
		break;
	}
	if (gfp & KAPI_GFP_HIGH)
		flags |= __GFP_HIGH;
	if (gfp & KAPI_GFP_NOWARN)
		flags |= __GFP_NOWARN;
	return flags;
}
#endif
