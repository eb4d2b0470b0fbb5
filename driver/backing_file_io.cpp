// backing_file_io.cpp: backing-file access through the staging areas of the lent buffer. A write
// stages the segment's bytes in the area's run and the run reaches the file when it can
// grow no further; a read is served from a run that covers it, or fills the area from the
// file first. The file's own read/write (or read_iter/write_iter) operations are called at
// explicit positions with user addresses, which is why everything passes through the
// lent memory.
#include "backing_file_io.h"
#include "log.h"

void ub_drop(user_buffer *ub)
{
	ub->pos = 0;
	ub->file_pos = 0;
	ub->dirty = 0;
}

namespace {

constexpr long KFC_PAGE_SIZE = static_cast<long>(KAPI_PAGE_SIZE);

kapi_loff_t run_start(const user_buffer *ub) { return ub->file_pos - ub->pos; }

// The file's read, or its read_iter when it has no read; *q advances past what was read.
long read(file *file, unsigned long m, ssize_t s, kapi_loff_t *q)
{
	const unsigned ops = kapi_file_ops(file);
	if (ops & KAPI_FILE_HAS_READ)
		return kapi_file_read(file, m, s, q);
	if (ops & KAPI_FILE_HAS_READ_ITER)
		return kapi_file_read_iter(file, m, s, q);
	zsv_err("I don't know how to read with this file!\n");
	return -KAPI_EIO;
}

long write(file *file, unsigned long m, ssize_t s, kapi_loff_t *q)
{
	const unsigned ops = kapi_file_ops(file);
	if (ops & KAPI_FILE_HAS_WRITE)
		return kapi_file_write(file, m, s, q);
	if (ops & KAPI_FILE_HAS_WRITE_ITER)
		return kapi_file_write_iter(file, m, s, q);
	zsv_err("I don't know how to write with this file!\n");
	return -KAPI_EIO;
}


unsigned char *segment_bytes(const kapi_bio_segment *seg)
{
	unsigned char *base = static_cast<unsigned char *>(kapi_page_address(seg->page));
	return base ? base + seg->offset : nullptr;
}

// Replace the area's run with the file's bytes from p: at least need of them, at most fill
// (0: a whole area).
int populate_ub(file *file, user_buffer *ub, kapi_loff_t p, ssize_t need, ssize_t fill)
{
	if (ub->dirty && ub->pos && !flush_ub(file, ub, 1))
		return 0;
	ssize_t want = fill > 0 && fill < ub->size ? fill : ub->size;
	if (want < need)
		want = need;
	const ssize_t n = buf_to_file_f_op(0, file, ub->addr, p, want, need);
	if (n < need) {
		// The read may have overwritten part of the old run in the buffer.
		ub_drop(ub);
		return 0;
	}
	ub->pos = static_cast<int>(n);
	ub->file_pos = p + n;
	return 1;
}

ssize_t bvec_buffered_read(file *file, user_buffer *ub, const kapi_bio_segment *seg, kapi_loff_t p, ssize_t fill)
{
	const ssize_t len = seg->len;
	if (len == 0)
		return 0;
	// A fill brings at least len bytes from p, so the run then covers the segment.
	if (!ub_covers(ub, p, len) && !populate_ub(file, ub, p, len, fill))
		return 0;
	unsigned char *to = segment_bytes(seg);
	const unsigned long from = ub->addr + static_cast<unsigned long>(p - run_start(ub));
	if (!to || kapi_copy_from_user(to, from, len)) {
		zsv_err("Error copying %ld bytes from user space at address %p!\n", len, reinterpret_cast<void *>(from));
		return 0;
	}
	return len;
}

ssize_t bvec_buffered_write(file *file, user_buffer *ub, const kapi_bio_segment *seg, kapi_loff_t p)
{
	const ssize_t len = seg->len;
	unsigned long m = ub->addr;
	kapi_loff_t overlap = 0;
	if (ub->pos) {
		if (run_start(ub) <= p && p <= ub->file_pos && p + len <= ub->file_pos + (ub->size - ub->pos)) {
			overlap = ub->file_pos - p;
			m = ub->addr + ub->pos - overlap;
		} else if (ub->dirty) {
			if (!flush_ub(file, ub, 1))
				return 0;
		} else {
			ub->pos = 0;
			ub->file_pos = 0;
		}
	}
	// A fresh run starts at the area's start; a segment larger than the area cannot be staged.
	if (len == 0 || (ub->pos == 0 && len > ub->size))
		return 0;
	const unsigned char *from = segment_bytes(seg);
	if (!from || kapi_copy_to_user(m, from, len)) {
		zsv_err("Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)\n", len,
			reinterpret_cast<void *>(m), KFC_PAGE_SIZE);
		return 0;
	}
	ub->dirty = 1;
	if (p + len > ub->file_pos) {
		ub->pos += static_cast<int>(len - overlap);
		ub->file_pos = p + len;
	}
	// A full area goes to the file and stays held as a clean run.
	if (ub->pos == ub->size && !flush_ub(file, ub, 0))
		return 0;
	return len;
}

} // namespace

void log_failed_transfer(int rw, unsigned long m, kapi_loff_t q, ssize_t s, ssize_t need, long ret)
{
	const unsigned long long off = static_cast<unsigned long long>(q);
	if (!rw) {
		if (ret > s)
			zsv_err("An IO error occurred while reading from file: offset %llu, length %ld\n, needed %ld, got %ld\n",
				off, s, need, ret);
		else
			zsv_err("An error occurred while reading from file: offset %llu, length %ld, got %ld, needed %ld\n",
				off, s, ret, need);
	} else if (ret > s) {
		zsv_err("An IO error occurred while writing to file: offset %llu, length %ld\n", off, s);
	} else if (ret == -KAPI_ENOSPC) {
		zsv_err("Out of space on file: offset %llu, length %ld\n", off, s);
	} else {
		zsv_err("An error occurred while writing to file: offset %llu, length %ld, got %ld @ %p\n", off, s, ret,
			reinterpret_cast<void *>(m));
	}
}

ssize_t buf_to_file_f_op(int rw, file *file, unsigned long m, kapi_loff_t p, ssize_t s, ssize_t need)
{
	if (!file) {
		zsv_err("An IO error occurred: file no longer exists.");
		return 0;
	}
	kapi_loff_t q = p;
	const long ret = rw ? write(file, m, s, &q) : read(file, m, s, &q);
	// More than was asked for is a broken file operation, not a success.
	if (ret >= 0 && ret <= s && (ret == s || ret >= need))
		return ret;
	log_failed_transfer(rw, m, q, s, need, ret);
	return 0;
}

int flush_ub(file *file, user_buffer *ub, int reset)
{
	int ok = 1;
	if (ub->dirty && ub->pos) {
		const int held = ub->pos;
		ok = buf_to_file_f_op(1, file, ub->addr, ub->file_pos - held, held, held) == held;
	}
	ub->dirty = 0;
	if (reset)
		ub_drop(ub);
	return ok;
}

ssize_t bvec_to_file_f_op(u64 rw, file *file, user_buffer *ub, const kapi_bio_segment *seg, kapi_loff_t p, ssize_t fill)
{
	if (rw != KFC_WRITE && rw != KFC_READ) {
		zsv_err("I/O on file was not a READ or a WRITE!\n");
		return seg->len;
	}
	ssize_t done = 0;
	// Staging for a file that is gone would only lose the bytes later.
	if (!file)
		zsv_err("An IO error occurred: file no longer exists.");
	else
		done = rw == KFC_WRITE ? bvec_buffered_write(file, ub, seg, p) : bvec_buffered_read(file, ub, seg, p, fill);
	if (!done) {
		if (rw == KFC_WRITE)
			zsv_err("An error occurred while writing to backing buffer!\n");
		else
			zsv_err("An error occurred while reading from backing buffer!\n");
	}
	return done;
}

backing_refusal claim_backing_file(file *file)
{
	const unsigned mode = kapi_file_mode(file);
	if (!(mode & KAPI_FILE_MODE_REGULAR))
		return backing_refusal::not_regular;
	if ((mode & (KAPI_FILE_MODE_READ | KAPI_FILE_MODE_WRITE)) != (KAPI_FILE_MODE_READ | KAPI_FILE_MODE_WRITE))
		return backing_refusal::not_read_write;
	if (mode & KAPI_FILE_MODE_APPEND)
		return backing_refusal::append;
	if (kapi_file_deny_other_writers(file))
		return backing_refusal::other_writers;
	return backing_refusal::none;
}

void kernel_close_file(file *file)
{
	if (!file)
		return;
	kapi_file_allow_other_writers(file);
	kapi_fput(file);
}

bool ub_covers(const user_buffer *ub, kapi_loff_t p, kapi_loff_t len)
{
	return ub->pos && run_start(ub) <= p && p < ub->file_pos && p + len <= ub->file_pos;
}

bool ub_overlaps(const user_buffer *ub, kapi_loff_t p, kapi_loff_t len)
{
	return ub->pos && p < ub->file_pos && run_start(ub) < p + len;
}
