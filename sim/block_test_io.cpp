// block_test_io.cpp: I/O that tests issue as a task, through the whole block layer:
// submit_bio_wait as the kernel has it, the same on a thread of its own, and whole-buffer
// reads and writes of a device built from fresh pages.
#include "sim/block_internal.h"
#include "sim/context.h"
#include "sim/task.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace sim {
namespace {

// Sits on the stack of submit_bio_wait, and the bio's bi_private points at it until the completion
// has run.
struct Waiter {
	std::mutex lock;
	std::condition_variable done_changed;
	bool done = false;
};

void wake_waiter(bio *b)
{
	auto *waiter = static_cast<Waiter *>(b->bi_private);
	// Setting done and notifying both happen under the lock, so the waiter cannot return and
	// destroy the Waiter on its stack before this function has finished with the condition
	// variable.
	std::lock_guard<std::mutex> guard(waiter->lock);
	waiter->done = true;
	waiter->done_changed.notify_all();
}

// A bio of fresh pages over len bytes; for a write they hold data.
bio *buffer_bio(block_device *bdev, unsigned int op, kapi_sector_t sector, const void *data, std::size_t len)
{
	if (len == 0 || len % 512 || len > 256 * KAPI_PAGE_SIZE)
		die("test I/O of a length that is not a whole number of sectors within one bio");
	// Rounded up so that a partial last page counts: with 4096-byte pages, 4608 bytes need 2
	// pages, the second carrying 512.
	unsigned int pages = static_cast<unsigned int>((len + KAPI_PAGE_SIZE - 1) / KAPI_PAGE_SIZE);
	bio *b = bio_alloc_kernel(bdev, pages, op);
	b->bi_iter.bi_sector = sector;
	for (std::size_t done = 0; done < len; done += KAPI_PAGE_SIZE) {
		page *pg = kapi_alloc_page(KAPI_GFP_KERNEL);
		if (!pg)
			die("test I/O could not allocate a page");
		unsigned int part = static_cast<unsigned int>(len - done < KAPI_PAGE_SIZE ? len - done : KAPI_PAGE_SIZE);
		if (data)
			std::memcpy(kapi_page_address(pg), static_cast<const unsigned char *>(data) + done, part);
		kapi_bio_add_page(b, pg, part, 0);
	}
	return b;
}

struct CopyOut {
	unsigned char *to;
};

// Segments must come in the order they were added, since the target only moves forward by each
// length. A write has no target, so its pages are just freed.
void copy_out_and_free(void *arg, const kapi_bio_segment *seg)
{
	auto *out = static_cast<CopyOut *>(arg);
	if (out->to) {
		std::memcpy(out->to, static_cast<unsigned char *>(kapi_page_address(seg->page)) + seg->offset, seg->len);
		out->to += seg->len;
	}
	kapi_free_page(seg->page);
}

kapi_blk_status_t buffer_io(block_device *bdev, unsigned int op, kapi_sector_t sector, const void *data, void *out,
			    std::size_t len)
{
	bio *b = buffer_bio(bdev, op, sector, data, len);
	kapi_blk_status_t status = submit_bio_wait(b);
	CopyOut copy{static_cast<unsigned char *>(out)};
	// Runs whatever the status, as the pages need freeing after an error too; a failed read
	// therefore still copies out what they hold. It comes before the put because it walks the bio.
	kapi_bio_for_each_segment_all(b, copy_out_and_free, &copy);
	kapi_bio_put(b);
	return status;
}

} // namespace

kapi_blk_status_t submit_bio_wait(bio *b)
{
	might_sleep("submit_bio_wait");
	// Inside a submit call the new bio would only be queued on the task's list, which is not
	// worked off until that call returns.
	if (current()->bio_list)
		die("submit_bio_wait from inside a submit call would wait for itself");
	Waiter waiter;
	b->bi_private = &waiter;
	// The waiter and callback are set before submitting, because the bio may complete before the
	// submit call returns; done is then already true and the wait ends at once.
	kapi_bio_set_end_io(b, wake_waiter);
	kapi_submit_bio_noacct(b);
	std::unique_lock<std::mutex> held(waiter.lock);
	waiter.done_changed.wait(held, [&waiter] { return waiter.done; });
	return b->bi_status;
}

std::future<kapi_blk_status_t> submit_bio_async(bio *b, Task *task)
{
	// The returned future's destructor blocks until the thread ends, so dropping it makes the call
	// synchronous. The bio is not put here, and both it and the task must live until the result is
	// ready.
	return std::async(std::launch::async, [b, task] {
		TaskScope as_task(task);
		return submit_bio_wait(b);
	});
}

kapi_blk_status_t bdev_read(block_device *bdev, kapi_sector_t sector, void *buf, std::size_t len)
{
	return buffer_io(bdev, KAPI_REQ_OP_READ, sector, nullptr, buf, len);
}

kapi_blk_status_t bdev_write(block_device *bdev, kapi_sector_t sector, const void *buf, std::size_t len)
{
	return buffer_io(bdev, KAPI_REQ_OP_WRITE, sector, buf, nullptr, len);
}

kapi_blk_status_t bdev_no_data_op(block_device *bdev, unsigned int op, kapi_sector_t sector, kapi_sector_t sectors)
{
	if (op != KAPI_REQ_OP_DISCARD && op != REQ_OP_WRITE_ZEROES && op != REQ_OP_SECURE_ERASE)
		die("a bio without data of an operation that carries data");
	// The limit is 8388607 sectors: one more, shifted left by 9, is 2^32 and would wrap to 0 in
	// the 32-bit size.
	if (sectors == 0 || sectors > 0xffffffffull >> 9)
		die("a bio without data of no size or more than bi_size holds");
	bio *b = bio_alloc_kernel(bdev, 0, op);
	b->bi_iter.bi_sector = sector;
	b->bi_iter.bi_size = static_cast<unsigned int>(sectors << 9);
	kapi_blk_status_t status = submit_bio_wait(b);
	kapi_bio_put(b);
	return status;
}

} // namespace sim
