// SPDX-License-Identifier: GPL-2.0
/* kapi_deferral.c: a worker that submits bios handed to it from any context, for bios that
 * a completion decides may go on now (a completion may not submit them itself: the submit
 * path can sleep for a request tag). */
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include "kapi.h"

struct kapi_bio_deferral {
	struct workqueue_struct *wq;
	struct work_struct work;
	spinlock_t lock;
	struct bio_list bios;
};

static void deferral_work(struct work_struct *work)
{
	struct kapi_bio_deferral *d = container_of(work, struct kapi_bio_deferral, work);
	struct blk_plug plug;
	struct bio_list batch;
	struct bio *bio;

	for (;;) {
		spin_lock_irq(&d->lock);
		batch = d->bios;
		bio_list_init(&d->bios);
		spin_unlock_irq(&d->lock);
		if (bio_list_empty(&batch))
			return;
		blk_start_plug(&plug);
		while ((bio = bio_list_pop(&batch)))
			submit_bio_noacct(bio);
		blk_finish_plug(&plug);
	}
}

struct kapi_bio_deferral *kapi_bio_deferral_create(const char *name)
{
	struct kapi_bio_deferral *d = kzalloc(sizeof(*d), GFP_KERNEL);

	if (!d)
		return NULL;
	d->wq = alloc_workqueue("%s", WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_PERCPU, 0, name);
	if (!d->wq) {
		kfree(d);
		return NULL;
	}
	INIT_WORK(&d->work, deferral_work);
	spin_lock_init(&d->lock);
	bio_list_init(&d->bios);
	return d;
}

void kapi_bio_deferral_destroy(struct kapi_bio_deferral *d)
{
	if (!d)
		return;
	/* Nothing is handed over any more, and the drain of the queue runs the work, which
	 * empties the list before it ends. */
	destroy_workqueue(d->wq);
	kfree(d);
}

void kapi_bio_defer(struct kapi_bio_deferral *d, struct bio *bio)
{
	unsigned long flags;

	spin_lock_irqsave(&d->lock, flags);
	bio_list_add(&d->bios, bio);
	spin_unlock_irqrestore(&d->lock, flags);
	queue_work(d->wq, &d->work);
}
