// block_submit.cpp: submit_bio_noacct and the submit loop, as the kernel runs them. The
// checks come first (end of device, partition remapping, flush filtering, operations the
// queue does not take); then, while a submit function runs for the task, a new bio only
// joins the task's pending list, and the loop hands it on after the running call returns,
// lower devices first. BD_HAS_SUBMIT_BIO on the bio's device chooses between the disk's
// own submit_bio and the multi-queue path.
#include "sim/block_internal.h"
#include "sim/context.h"
#include "sim/task.h"

#include <cstdio>

namespace sim {
namespace {

void list_add(bio_list &list, bio *b)
{
	b->bi_next = nullptr;
	if (list.tail)
		list.tail->bi_next = b;
	else
		list.head = b;
	list.tail = b;
}

bio *list_pop(bio_list &list)
{
	bio *b = list.head;
	if (b) {
		list.head = b->bi_next;
		if (!list.head)
			list.tail = nullptr;
		b->bi_next = nullptr;
	}
	return b;
}

void list_merge(bio_list &list, const bio_list &more)
{
	if (!more.head)
		return;
	if (list.tail)
		list.tail->bi_next = more.head;
	else
		list.head = more.head;
	list.tail = more.tail;
}

unsigned long long next_loop_serial()
{
	static std::atomic<unsigned long long> serial{0};
	return ++serial;
}

Task *submitting_task()
{
	Task *task = current();
	if (!task)
		die("bio submitted by a thread that runs as no task");
	return task;
}

// __submit_bio: one bio to its device's driver. The flag is tested before the queue is
// entered and the table read only after: nothing keeps the table from changing between.
void submit_one(bio *b)
{
	block_device *bdev = b->bi_bdev;
	const unsigned long long ticket = submit_window_enter();
	if (!(bdev->bd_flags.load() & BD_HAS_SUBMIT_BIO)) {
		submit_window_leave(ticket);
		blk_mq_submit_bio(b);
		return;
	}
	gendisk *disk = bdev->bd_disk;
	submit_window_pause(disk);
	if (!queue_enter(disk)) {
		submit_window_leave(ticket);
		bio_end_status(b, KAPI_BLK_STS_IOERR);
		return;
	}
	kapi_submit_bio_fn submit = fops_submit_bio(disk_fops(disk));
	submit_window_leave(ticket);
	if (!submit)
		die("BD_HAS_SUBMIT_BIO set on a device whose disk has no submit_bio");
	if (b->bi_opf & KAPI_REQ_NOWAIT) {
		const NowaitSubmission nowait;
		submit(b);
	} else {
		submit(b);
	}
	queue_exit(disk);
}

// __submit_bio_noacct: bios that a submit call queues are sorted, those for other disks
// (lower levels) first, then those for the same disk, then the ones queued before the call.
void submit_loop(Task *task, bio *b)
{
	if (b->bi_next)
		die("bio entering the submit loop is still linked into a list");
	bio_list_pair on_stack;
	on_stack.serial = next_loop_serial();
	task->bio_list = &on_stack;
	do {
		gendisk *queue = b->bi_bdev->bd_disk;
		on_stack.list[1] = on_stack.list[0];
		on_stack.list[0] = bio_list{};
		submit_one(b);
		bio_list lower, same;
		while (bio *queued = list_pop(on_stack.list[0]))
			list_add(queued->bi_bdev->bd_disk == queue ? same : lower, queued);
		list_merge(on_stack.list[0], lower);
		list_merge(on_stack.list[0], same);
		list_merge(on_stack.list[0], on_stack.list[1]);
	} while ((b = list_pop(on_stack.list[0])));
	task->bio_list = nullptr;
}

// __submit_bio_noacct_mq: a multi-queue device submits nothing further from its driver.
void submit_loop_mq(Task *task, bio *b)
{
	bio_list_pair on_stack;
	on_stack.serial = next_loop_serial();
	task->bio_list = &on_stack;
	do {
		submit_one(b);
	} while ((b = list_pop(on_stack.list[0])));
	task->bio_list = nullptr;
}

std::string bdev_name(const block_device *bdev)
{
	std::string name = bdev->bd_disk ? bdev->bd_disk->disk_name : "?";
	unsigned int partno = bdev->bd_flags.load() & 0xffu;
	if (partno == 0)
		return name;
	if (!name.empty() && name.back() >= '0' && name.back() <= '9')
		name += 'p';
	return name + std::to_string(partno);
}

// bio_check_eod: 0, or -EIO for a bio beyond the end of its device.
int check_end_of_device(const bio *b)
{
	kapi_sector_t max = b->bi_bdev->bd_nr_sectors;
	unsigned int sectors = b->bi_iter.bi_size >> 9;
	if (!sectors || (sectors <= max && b->bi_iter.bi_sector <= max - sectors))
		return 0;
	if (!max)
		return -KAPI_EIO;
	char comm[16];
	kapi_current_comm(comm);
	kapi_printk(KAPI_LOG_INFO, "%s: attempt to access beyond end of device\n", comm);
	kapi_printk(KAPI_LOG_INFO, "%s: rw=%d, sector=%llu, nr_sectors = %u limit=%llu\n", bdev_name(b->bi_bdev).c_str(),
		    static_cast<int>(b->bi_opf), b->bi_iter.bi_sector, sectors, max);
	return -KAPI_EIO;
}

// The queue checks of submit_bio_noacct: whether the bio ends here, and with what status.
struct QueueCheck {
	bool ends;
	kapi_blk_status_t status;
};

constexpr QueueCheck go_on{false, KAPI_BLK_STS_OK};

QueueCheck end_with(kapi_blk_status_t status) { return QueueCheck{true, status}; }

QueueCheck check_bio(bio *b)
{
	block_device *bdev = b->bi_bdev;
	gendisk *disk = bdev->bd_disk;
	if (!(b->bi_flags.load() & BIO_REMAPPED)) {
		if (check_end_of_device(b))
			return end_with(KAPI_BLK_STS_IOERR);
		if (bdev->bd_flags.load() & 0xffu) {
			if (b->bi_iter.bi_size >> 9)
				b->bi_iter.bi_sector += bdev->bd_start_sect;
			b->bi_flags.fetch_or(BIO_REMAPPED);
		}
	}
	unsigned int op = b->bi_opf & REQ_OP_MASK;
	if (b->bi_opf & (REQ_PREFLUSH | REQ_FUA)) {
		if (op != KAPI_REQ_OP_WRITE)
			return end_with(KAPI_BLK_STS_IOERR);
		if (!disk->write_cache) {
			b->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
			if (!(b->bi_iter.bi_size >> 9))
				return end_with(KAPI_BLK_STS_OK); // nothing left to do
		}
	}
	switch (op) {
	case KAPI_REQ_OP_READ:
	case KAPI_REQ_OP_WRITE:
		return go_on;
	case KAPI_REQ_OP_DISCARD:
		return disk->discard ? go_on : end_with(BLK_STS_NOTSUPP);
	case REQ_OP_WRITE_ZEROES:
		return disk->write_zeroes ? go_on : end_with(BLK_STS_NOTSUPP);
	default: // REQ_OP_FLUSH exists only inside the flush machinery, never as a bio
		return end_with(BLK_STS_NOTSUPP);
	}
}

} // namespace

void blk_mq_submit_bio(bio *b)
{
	bio_handed_on(b);
	gendisk *disk = b->bi_bdev->bd_disk;
	if (!disk->store)
		die("blk_mq_submit_bio for a disk without a request queue");
	if (!queue_enter(disk)) {
		bio_end_status(b, KAPI_BLK_STS_IOERR);
		return;
	}
	wait_for_tag(disk);
	memory_disk_serve(b);
	queue_exit(disk);
}

} // namespace sim

using namespace sim;

extern "C" {

void kapi_submit_bio_noacct(bio *b)
{
	Task *task = submitting_task();
	if (task->bio_list)
		might_sleep_if_atomic("submit_bio_noacct");
	else
		might_sleep("submit_bio_noacct");
	if (!bio_is_live(b))
		die("submit_bio_noacct of a freed bio");
	if (!b->bi_bdev)
		die("submit_bio_noacct of a bio without a device");
	bio_handed_on(b);
	b->sim_in_flight.store(true);
	b->sim_completion_owed.store(true);

	QueueCheck check = check_bio(b);
	if (check.ends) {
		bio_end_status(b, check.status);
		return;
	}
	if (task->bio_list)
		list_add(task->bio_list->list[0], b);
	else if (!(b->bi_bdev->bd_flags.load() & BD_HAS_SUBMIT_BIO))
		submit_loop_mq(task, b);
	else
		submit_loop(task, b);
}

bio *kapi_current_pending_bios(void)
{
	Task *task = current();
	return task && task->bio_list ? task->bio_list->list[0].head : nullptr;
}

} // extern "C"
