// file.cpp: descriptor tables and memory-backed files: fget/fput, the file operations in
// their three shapes with optional fallocate, checked as the kernel's read and write
// helpers check them (the opening's mode, O_APPEND, pipes), the inode's writer count, and
// the injected faults that let tests see how the driver handles short transfers, EIO and
// a full file system.
#include <algorithm>
#include <cstring>

#include "driver/kapi.h"
#include "sim/block_internal.h"
#include "sim/context.h"
#include "sim/reset.h"
#include "sim/sim.h"

namespace sim {
namespace {
constexpr long EFAULT_ERROR = 14; // EFAULT: a user address that cannot be copied
constexpr long EBADF_ERROR = 9;   // EBADF: the opening lacks the access the call needs
constexpr long ETXTBSY_ERROR = 26; // ETXTBSY: write access to the inode is denied
constexpr long ESPIPE_ERROR = 29;  // ESPIPE: fallocate of a pipe

unsigned int ops_of(FileShape shape, bool fallocate)
{
	unsigned int ops = fallocate ? KAPI_FILE_HAS_FALLOCATE : 0;
	switch (shape) {
	case FileShape::read_write:
		return ops | KAPI_FILE_HAS_READ | KAPI_FILE_HAS_WRITE;
	case FileShape::iter:
		return ops | KAPI_FILE_HAS_READ_ITER | KAPI_FILE_HAS_WRITE_ITER;
	case FileShape::no_io:
		break;
	}
	return ops;
}

// A countdown fault: true when this call is the one it was armed for.
bool fires(unsigned long &countdown) { return countdown && --countdown == 0; }

// Every file operation: a may-sleep call of an entry the file must have, counted.
void enter_op(struct file *f, unsigned int op, const char *what, unsigned long FileCalls::*counter)
{
	might_sleep(what);
	if (!(f->ops & op)) {
		std::string why = std::string("call of a file operation the file does not have: ") + what;
		die(why.c_str());
	}
	std::lock_guard<std::mutex> g(f->lock);
	++(f->calls.*counter);
}

// What vfs_read, vfs_write and vfs_fallocate check before the operation runs: the access
// the opening was made with, and that it is not a pipe, whose transfers the sim has nobody
// to answer (Linux would block the caller for ever).
long check_access(struct file *f, bool write, const char *what)
{
	if (!(write ? f->open.write : f->open.read))
		return -EBADF_ERROR;
	if (f->open.type == FileType::pipe) {
		std::string why = std::string("a ") + what + " of a pipe with nobody at the other end blocks the task for ever";
		die(why.c_str());
	}
	return 0;
}

long transfer_length(const FileFaults &faults, unsigned long len)
{
	if (faults.max_transfer && len > faults.max_transfer)
		len = faults.max_transfer;
	return static_cast<long>(len);
}

using byte_ranges = std::vector<std::pair<unsigned long, unsigned long>>;

bool overlaps(const byte_ranges &ranges, unsigned long pos, unsigned long len)
{
	for (const auto &range : ranges)
		if (range.first < pos + len && pos < range.second)
			return true;
	return false;
}

// A transfer of bytes a direct write is still writing: in Linux it would see the old bytes,
// the new or a mix, as the two happen to be ordered. Called with the inode's lock held.
void check_not_writing_directly(const Inode &inode, unsigned long pos, unsigned long len, const char *what)
{
	if (len && overlaps(inode.writing_directly, pos, len)) {
		std::string why = std::string("a ") + what + " of bytes a direct write still writes";
		die(why.c_str());
	}
}

// The inode's count of direct I/O in flight, up at a start and down at a completion.
void dio_begin(Inode &inode)
{
	std::lock_guard<std::mutex> gi(inode.lock);
	inode.dio_in_flight++;
}

void dio_end(Inode &inode)
{
	std::lock_guard<std::mutex> gi(inode.lock);
	if (--inode.dio_in_flight == 0)
		inode.dio_idle.notify_all();
}

// inode_dio_wait: until no direct I/O of the inode is in flight. True when there was some.
bool wait_for_direct_io(Inode &inode)
{
	std::unique_lock<std::mutex> gi(inode.lock);
	const bool busy = inode.dio_in_flight > 0;
	inode.dio_idle.wait(gi, [&inode] { return inode.dio_in_flight == 0; });
	return busy;
}

long read_model(struct file *f, unsigned long ubuf, unsigned long len, long long *pos)
{
	if (long denied = check_access(f, false, "read"))
		return denied;
	if (*pos < 0)
		return -KAPI_EINVAL;
	if (!user_range_valid(ubuf, len))
		return -EFAULT_ERROR;
	std::lock_guard<std::mutex> g(f->lock);
	f->calls.bytes_asked_to_read += len;
	if (fires(f->faults.eio_at_read))
		return -KAPI_EIO;
	std::lock_guard<std::mutex> gi(f->inode->lock);
	std::vector<unsigned char> &data = f->inode->data;
	unsigned long size = data.size();
	unsigned long start = static_cast<unsigned long>(*pos);
	long n = start >= size ? 0 : transfer_length(f->faults, std::min(len, size - start));
	check_not_writing_directly(*f->inode, start, static_cast<unsigned long>(n), "read");
	std::memcpy(reinterpret_cast<void *>(ubuf), data.data() + start, static_cast<std::size_t>(n));
	*pos += n;
	return n;
}

long write_model(struct file *f, unsigned long ubuf, unsigned long len, long long *pos)
{
	if (long denied = check_access(f, true, "write"))
		return denied;
	if (*pos < 0)
		return -KAPI_EINVAL;
	if (!user_range_valid(ubuf, len))
		return -EFAULT_ERROR;
	std::lock_guard<std::mutex> g(f->lock);
	if (fires(f->faults.eio_at_write))
		return -KAPI_EIO;
	if (fires(f->faults.enospc_at_write))
		return -KAPI_ENOSPC;
	std::lock_guard<std::mutex> gi(f->inode->lock);
	std::vector<unsigned char> &data = f->inode->data;
	// O_APPEND: the write goes to the end, whatever position the caller gave.
	if (f->open.append)
		*pos = static_cast<long long>(data.size());
	unsigned long n = static_cast<unsigned long>(transfer_length(f->faults, len));
	if (f->faults.size_limit >= 0) {
		if (*pos >= f->faults.size_limit)
			return len ? -KAPI_ENOSPC : 0;
		n = std::min<unsigned long>(n, static_cast<unsigned long>(f->faults.size_limit - *pos));
	}
	unsigned long start = static_cast<unsigned long>(*pos);
	check_not_writing_directly(*f->inode, start, n, "write");
	if (data.size() < start + n)
		data.resize(start + n, 0);
	std::memcpy(data.data() + start, reinterpret_cast<const void *>(ubuf), n);
	if (n)
		f->inode->not_written_back.emplace_back(start, start + n);
	*pos += static_cast<long long>(n);
	return static_cast<long>(n);
}

// The current task's process's descriptor table.
Process &current_process() { return *current()->process; }

// A new opening of inode in task's process, as open(2) makes it: write access is taken
// from the inode (get_write_access), and refused while it is denied.
NewFile open_inode(std::shared_ptr<Inode> inode, unsigned int ops, const FileOpen &open, Task *task)
{
	if (open.write && open.type == FileType::regular) {
		std::lock_guard<std::mutex> gi(inode->lock);
		if (inode->writecount < 0)
			return NewFile{static_cast<int>(-ETXTBSY_ERROR), nullptr};
		inode->writecount++;
	}
	Process &process = *(task ? task : current())->process;
	auto *f = new struct file;
	f->ops = ops;
	f->open = open;
	f->holds_write_access = open.write && open.type == FileType::regular;
	f->inode = std::move(inode);
	std::lock_guard<std::mutex> g(process.lock);
	for (std::size_t fd = 0; fd < process.fds.size(); ++fd) {
		if (!process.fds[fd]) {
			process.fds[fd] = f;
			return NewFile{static_cast<int>(fd), f};
		}
	}
	process.fds.push_back(f);
	return NewFile{static_cast<int>(process.fds.size() - 1), f};
}

} // namespace

NewFile create_file(FileShape shape, bool fallocate, Task *task, const FileOpen &open)
{
	return open_inode(std::make_shared<Inode>(), ops_of(shape, fallocate), open, task);
}

NewFile reopen_file(struct file *f, const FileOpen &open, Task *task)
{
	return open_inode(f->inode, f->ops, open, task);
}

long truncate_file(struct file *f, long long size)
{
	if (size < 0)
		return -KAPI_EINVAL;
	std::lock_guard<std::mutex> gi(f->inode->lock);
	// truncate(2) takes write access to the inode for the call, as an opening would.
	if (f->inode->writecount < 0)
		return -ETXTBSY_ERROR;
	f->inode->data.resize(static_cast<std::size_t>(size), 0);
	return 0;
}

long punch_hole(struct file *f, long long offset, long long len)
{
	if (!f->open.write)
		return -EBADF_ERROR;
	if (offset < 0 || len <= 0)
		return -KAPI_EINVAL;
	std::lock_guard<std::mutex> gi(f->inode->lock);
	std::vector<unsigned char> &data = f->inode->data;
	const std::size_t from = std::min(static_cast<std::size_t>(offset), data.size());
	const std::size_t to = std::min(static_cast<std::size_t>(offset + len), data.size());
	std::fill(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to), 0);
	return 0;
}

int inode_writecount(struct file *f)
{
	std::lock_guard<std::mutex> gi(f->inode->lock);
	return f->inode->writecount;
}

void place_file(struct file *f, kapi_dev_t dev, std::vector<kapi_file_extent> extents)
{
	std::lock_guard<std::mutex> gi(f->inode->lock);
	f->inode->dev = dev;
	f->inode->extents = std::move(extents);
}

void close_fd(int fd, Task *task)
{
	Process &process = *(task ? task : current())->process;
	struct file *f = nullptr;
	{
		std::lock_guard<std::mutex> g(process.lock);
		if (fd >= 0 && static_cast<std::size_t>(fd) < process.fds.size())
			std::swap(f, process.fds[static_cast<std::size_t>(fd)]);
	}
	if (!f)
		die("close of a descriptor that is not open");
	kapi_fput(f);
}

std::vector<unsigned char> file_bytes(struct file *f)
{
	std::lock_guard<std::mutex> gi(f->inode->lock);
	return f->inode->data;
}

void set_file_bytes(struct file *f, std::vector<unsigned char> bytes)
{
	std::lock_guard<std::mutex> gi(f->inode->lock);
	f->inode->data = std::move(bytes);
}

void set_file_dio_align(struct file *f, unsigned int align)
{
	std::lock_guard<std::mutex> gi(f->inode->lock);
	f->inode->dio_align = align;
}

void set_file_faults(struct file *f, const FileFaults &faults)
{
	std::lock_guard<std::mutex> g(f->lock);
	f->faults = faults;
}

FileCalls file_calls(struct file *f)
{
	std::lock_guard<std::mutex> g(f->lock);
	return f->calls;
}

void write_back_file(struct file *f)
{
	std::lock_guard<std::mutex> gi(f->inode->lock);
	f->inode->not_written_back.clear();
}

void release_direct_writes(struct file *f)
{
	std::vector<std::function<void()>> held;
	{
		std::lock_guard<std::mutex> g(f->lock);
		f->faults.hold_direct_writes = false;
		held.swap(f->held_writes);
	}
	for (std::function<void()> &completion : held)
		complete_later(std::move(completion));
}

int direct_io_in_flight(struct file *f)
{
	std::lock_guard<std::mutex> g(f->lock);
	return f->direct_in_flight;
}

int file_refs(struct file *f) { return f->refs.load(); }

void reset_files()
{
	for (const std::shared_ptr<Process> &process : live_processes()) {
		std::vector<struct file *> open;
		{
			std::lock_guard<std::mutex> g(process->lock);
			open.swap(process->fds);
		}
		for (struct file *f : open) {
			if (f)
				kapi_fput(f);
		}
	}
}

} // namespace sim

using namespace sim;

namespace {

// Whether bytes of [pos, pos + len) were written through the page cache and not written back.
bool needs_writeback(Inode *inode, unsigned long pos, unsigned long len)
{
	std::lock_guard<std::mutex> gi(inode->lock);
	check_not_writing_directly(*inode, pos, len, "direct read");
	return overlaps(inode->not_written_back, pos, len);
}

// What is left of ranges without [pos, end).
void forget(byte_ranges &ranges, unsigned long pos, unsigned long end)
{
	byte_ranges kept;
	for (const auto &range : ranges) {
		if (range.first < pos)
			kept.emplace_back(range.first, std::min(range.second, pos));
		if (range.second > end)
			kept.emplace_back(std::max(range.first, end), range.second);
	}
	ranges.swap(kept);
}

// A run of a bio's page that a direct read fills or a direct write stores.
struct DirectPiece {
	unsigned char *to;
	unsigned int len;
};

// The pieces cut to their first len bytes.
std::vector<DirectPiece> shortened(const std::vector<DirectPiece> &pieces, unsigned int len)
{
	std::vector<DirectPiece> kept;
	for (DirectPiece piece : pieces) {
		if (!len)
			break;
		piece.len = std::min(piece.len, len);
		len -= piece.len;
		kept.push_back(piece);
	}
	return kept;
}

} // namespace

extern "C" {

struct file *kapi_fget(int fd)
{
	Process &process = current_process();
	std::lock_guard<std::mutex> g(process.lock);
	if (fd < 0 || static_cast<std::size_t>(fd) >= process.fds.size() || !process.fds[static_cast<std::size_t>(fd)])
		return nullptr;
	struct file *f = process.fds[static_cast<std::size_t>(fd)];
	f->refs.fetch_add(1);
	return f;
}

void kapi_fput(struct file *f)
{
	might_sleep("fput");
	if (f->bdev)
		die("fput of an opened block device, which kapi_bdev_fput closes");
	int before = f->refs.fetch_sub(1);
	if (before <= 0)
		die("fput of a file without references");
	if (before != 1)
		return;
	{
		std::lock_guard<std::mutex> g(f->lock);
		if (f->direct_in_flight)
			die("last fput of a file with direct I/O in flight");
	}
	if (f->holds_write_access) {
		// put_write_access: an opening that writes cannot end while write access is denied
		// on its own behalf, or the inode would stay denied for good.
		std::lock_guard<std::mutex> gi(f->inode->lock);
		if (--f->inode->writecount < 0)
			die("last fput of a writing file whose denial of other writers was never undone");
	}
	delete f;
}

unsigned int kapi_file_ops(const struct file *f) { return f->ops; }

unsigned int kapi_file_mode(const struct file *f)
{
	unsigned int mode = f->open.type == FileType::regular ? KAPI_FILE_MODE_REGULAR : 0;
	if (f->open.read)
		mode |= KAPI_FILE_MODE_READ;
	if (f->open.write)
		mode |= KAPI_FILE_MODE_WRITE;
	if (f->open.append)
		mode |= KAPI_FILE_MODE_APPEND;
	return mode;
}

int kapi_file_deny_other_writers(struct file *f)
{
	if (!f->holds_write_access)
		return -EBADF_ERROR;
	std::lock_guard<std::mutex> gi(f->inode->lock);
	if (f->inode->writecount != 1)
		return -ETXTBSY_ERROR;
	f->inode->writecount = -1;
	return 0;
}

void kapi_file_allow_other_writers(struct file *f)
{
	std::lock_guard<std::mutex> gi(f->inode->lock);
	if (!f->holds_write_access || f->inode->writecount >= 0)
		die("allowing other writers that were never denied");
	f->inode->writecount += 2;
}

long kapi_file_extents(struct file *f, unsigned long long start, unsigned long ubuf, unsigned int max)
{
	might_sleep("fiemap");
	std::lock_guard<std::mutex> gi(f->inode->lock);
	if (!f->inode->dev)
		return -KAPI_EOPNOTSUPP;
	if (!user_range_valid(ubuf, static_cast<unsigned long>(max) * sizeof(kapi_file_extent)))
		return -EFAULT_ERROR;
	auto *out = reinterpret_cast<kapi_file_extent *>(ubuf);
	unsigned int n = 0;
	for (const kapi_file_extent &e : f->inode->extents) {
		if (e.logical + e.length <= start)
			continue;
		if (n == max)
			break;
		out[n++] = e;
	}
	return n;
}

kapi_dev_t kapi_file_sb_dev(const struct file *f)
{
	std::lock_guard<std::mutex> gi(f->inode->lock);
	return f->inode->dev;
}

void kapi_file_keep_times(struct file *f) { f->keeps_times = true; }

long long kapi_file_size(const struct file *f)
{
	std::lock_guard<std::mutex> gi(f->inode->lock);
	return static_cast<long long>(f->inode->data.size());
}

long kapi_file_read(struct file *f, unsigned long ubuf, unsigned long len, long long *pos)
{
	enter_op(f, KAPI_FILE_HAS_READ, "read", &FileCalls::read);
	return read_model(f, ubuf, len, pos);
}

long kapi_file_write(struct file *f, unsigned long ubuf, unsigned long len, long long *pos)
{
	enter_op(f, KAPI_FILE_HAS_WRITE, "write", &FileCalls::write);
	return write_model(f, ubuf, len, pos);
}

long kapi_file_read_iter(struct file *f, unsigned long ubuf, unsigned long len, long long *pos)
{
	enter_op(f, KAPI_FILE_HAS_READ_ITER, "read_iter", &FileCalls::read_iter);
	return read_model(f, ubuf, len, pos);
}

long kapi_file_write_iter(struct file *f, unsigned long ubuf, unsigned long len, long long *pos)
{
	enter_op(f, KAPI_FILE_HAS_WRITE_ITER, "write_iter", &FileCalls::write_iter);
	return write_model(f, ubuf, len, pos);
}

// Files with only the iter operations, as those of the common file systems, do direct I/O
// with the alignment their inode says (0: none).
unsigned int kapi_file_direct_io_align(struct file *f)
{
	if ((f->ops & (KAPI_FILE_HAS_READ_ITER | KAPI_FILE_HAS_READ)) != KAPI_FILE_HAS_READ_ITER)
		return 0;
	std::lock_guard<std::mutex> gi(f->inode->lock);
	return f->inode->dio_align;
}

// Direct reads, as iomap's with IOCB_NOWAIT: the alignment is checked when the read is
// started (a misaligned one fails at once with -EINVAL), and so is whether the range holds
// bytes written through the page cache and not yet written back (-EAGAIN at once: the read
// would have to wait for their writeback). The bytes are taken from the file and the
// completion runs when the interrupt thread gets to it, except that every third read ends
// at once, as a read served from a fast device can.
int kapi_file_read_bio_direct(struct file *f, long long pos, struct bio *bio, unsigned int at, unsigned int len,
			      kapi_file_done_fn done, void *arg, long *result)
{
	enter_op(f, KAPI_FILE_HAS_READ_ITER, "direct read_iter", &FileCalls::read_direct);
	if (!kapi_file_direct_io_align(f))
		die("a direct read of a file that cannot do direct I/O");
	if (long denied = check_access(f, false, "direct read")) {
		*result = denied;
		return 0;
	}
	struct Walk {
		unsigned int at, end, offset = 0, align;
		bool misaligned = false;
		std::vector<DirectPiece> pieces;
	};
	unsigned int align;
	{
		std::lock_guard<std::mutex> gi(f->inode->lock);
		align = f->inode->dio_align;
	}
	Walk walk{at, at + len, 0, align, false, {}};
	kapi_bio_for_each_segment(bio, [](void *w, const kapi_bio_segment *seg) {
		auto *walk = static_cast<Walk *>(w);
		const unsigned int first = std::max(walk->at, walk->offset), last = std::min(walk->end, walk->offset + seg->len);
		if (first < last) {
			const unsigned int in_page = seg->offset + (first - walk->offset);
			if (in_page % walk->align || (last - first) % walk->align)
				walk->misaligned = true;
			auto *page_bytes = static_cast<unsigned char *>(kapi_page_address(seg->page));
			walk->pieces.push_back({page_bytes + in_page, last - first});
		}
		walk->offset += seg->len;
		return walk->offset >= walk->end ? 1 : 0; // the segments past the piece are not walked
	}, &walk);
	if (pos < 0 || walk.offset < at + len || walk.misaligned || pos % align || len % align) {
		*result = -KAPI_EINVAL;
		return 0;
	}
	if (needs_writeback(f->inode.get(), static_cast<unsigned long>(pos), len)) {
		*result = -KAPI_EAGAIN;
		return 0;
	}
	std::unique_lock<std::mutex> g(f->lock);
	f->calls.bytes_asked_to_read += len;
	f->direct_in_flight++;
	dio_begin(*f->inode);
	const bool fails = fires(f->faults.eio_at_read);
	const bool again = fires(f->faults.again_at_direct);
	const bool refused = fires(f->faults.nowait_refused_at_direct);
	if (fires(f->faults.short_at_direct) && len / 2 >= align)
		walk.pieces = shortened(walk.pieces, len / 2 / align * align);
	const bool at_once = f->calls.read_direct % 3 == 0;
	auto read_now = [f, pos, pieces = std::move(walk.pieces), fails, again, refused] {
		long n = fails ? -KAPI_EIO : refused ? -KAPI_EOPNOTSUPP : -KAPI_EAGAIN;
		if (!fails && !again && !refused) {
			std::lock_guard<std::mutex> gi(f->inode->lock);
			const std::vector<unsigned char> &data = f->inode->data;
			n = 0;
			for (const DirectPiece &piece : pieces) {
				const unsigned long start = static_cast<unsigned long>(pos) + static_cast<unsigned long>(n);
				const unsigned long have = start >= data.size() ? 0 : std::min<unsigned long>(piece.len, data.size() - start);
				std::memcpy(piece.to, data.data() + start, have);
				n += static_cast<long>(have);
				if (have < piece.len)
					break; // a direct read ends at the end of the file
			}
		}
		{
			std::lock_guard<std::mutex> g(f->lock);
			f->direct_in_flight--;
		}
		dio_end(*f->inode);
		return n;
	};
	g.unlock();
	if (at_once) {
		*result = read_now();
		return 0;
	}
	complete_later([read_now, done, arg] { done(arg, read_now()); });
	return 1;
}

// Direct writes, as iomap's without IOCB_NOWAIT: the alignment is checked when the write
// starts (-EINVAL at once, also where the file system takes no direct writes), the page
// cache's copies of the range are written back and dropped first, and the file holds the
// new bytes only once the write has completed, taken from the bios' pages then, as a device
// reads them while the write is in flight. Of every three writes one ends at once, one
// completes before the call returns and one on the interrupt thread later; held writes all
// complete later. A write may store less than it was given (a short count) or fail.
int kapi_file_write_bios_direct(struct file *f, long long pos, struct bio *bios, kapi_file_done_fn done, void *arg,
				long *result)
{
	enter_op(f, KAPI_FILE_HAS_WRITE_ITER, "direct write_iter", &FileCalls::write_direct);
	if (long denied = check_access(f, true, "direct write")) {
		*result = denied;
		return 0;
	}
	const unsigned int align = kapi_file_direct_io_align(f);
	struct Walk {
		unsigned int align;
		bool misaligned = false;
		unsigned long len = 0;
		std::vector<DirectPiece> pieces;
	};
	Walk walk{align ? align : 1, false, 0, {}};
	for (struct bio *b = bios; b; b = kapi_bio_next(b)) {
		kapi_bio_for_each_segment(b, [](void *w, const kapi_bio_segment *seg) {
			auto *walk = static_cast<Walk *>(w);
			if (seg->offset % walk->align || seg->len % walk->align)
				walk->misaligned = true;
			walk->pieces.push_back({static_cast<unsigned char *>(kapi_page_address(seg->page)) + seg->offset, seg->len});
			walk->len += seg->len;
			return 0;
		}, &walk);
	}
	std::unique_lock<std::mutex> g(f->lock);
	if (!align || f->faults.refuse_direct_writes || pos < 0 || walk.misaligned || pos % align || walk.len % align) {
		*result = -KAPI_EINVAL;
		return 0;
	}
	const unsigned long start = static_cast<unsigned long>(pos), end = start + walk.len;
	const bool fails = fires(f->faults.eio_at_write);
	const bool full = fires(f->faults.enospc_at_write);
	const bool again = fires(f->faults.again_at_direct_write);
	unsigned long n = walk.len;
	if (fires(f->faults.short_at_direct_write) && n / 2 >= align)
		n = n / 2 / align * align;
	if (f->faults.max_transfer && n > f->faults.max_transfer)
		n = f->faults.max_transfer;
	if (f->faults.size_limit >= 0)
		n = start >= static_cast<unsigned long>(f->faults.size_limit)
			    ? 0
			    : std::min(n, static_cast<unsigned long>(f->faults.size_limit) - start) / align * align;
	long outcome = static_cast<long>(n);
	if (fails)
		outcome = -KAPI_EIO;
	else if (full || (walk.len && !n))
		outcome = -KAPI_ENOSPC;
	else if (again)
		outcome = -KAPI_EAGAIN;
	f->direct_in_flight++;
	const bool held = f->faults.hold_direct_writes;
	const unsigned long way = f->calls.write_direct % 3;
	g.unlock();
	{
		std::lock_guard<std::mutex> gi(f->inode->lock);
		check_not_writing_directly(*f->inode, start, walk.len, "direct write");
		forget(f->inode->not_written_back, start, end);
		f->inode->writing_directly.emplace_back(start, end);
		f->inode->dio_in_flight++;
	}
	auto store = [f, start, end, outcome, pieces = shortened(walk.pieces, outcome > 0 ? static_cast<unsigned int>(outcome) : 0)] {
		{
			std::lock_guard<std::mutex> gi(f->inode->lock);
			byte_ranges &writing = f->inode->writing_directly;
			writing.erase(std::find(writing.begin(), writing.end(), std::make_pair(start, end)));
			std::vector<unsigned char> &data = f->inode->data;
			unsigned long at = start;
			for (const DirectPiece &piece : pieces) {
				if (data.size() < at + piece.len)
					data.resize(at + piece.len, 0);
				std::memcpy(data.data() + at, piece.to, piece.len);
				at += piece.len;
			}
		}
		dio_end(*f->inode);
		std::lock_guard<std::mutex> g(f->lock);
		f->direct_in_flight--;
		return outcome;
	};
	if (held) {
		std::lock_guard<std::mutex> gh(f->lock);
		f->held_writes.emplace_back([store, done, arg] { done(arg, store()); });
		return 1;
	}
	if (way == 0) {
		*result = store();
		return 0;
	}
	if (way == 1)
		done(arg, store());
	else
		complete_later([store, done, arg] { done(arg, store()); });
	return 1;
}

long kapi_file_fallocate(struct file *f, int mode, long long offset, long long len)
{
	enter_op(f, KAPI_FILE_HAS_FALLOCATE, "fallocate", &FileCalls::fallocate);
	const bool waited = wait_for_direct_io(*f->inode);
	std::lock_guard<std::mutex> g(f->lock);
	if (waited)
		f->calls.fallocate_waits++;
	// vfs_fallocate's order of checks.
	if (offset < 0 || len <= 0)
		return -KAPI_EINVAL;
	if (mode != 0 && mode != KAPI_FALLOC_FL_ZERO_RANGE)
		return -KAPI_EOPNOTSUPP;
	if (!f->open.write)
		return -EBADF_ERROR;
	if (f->open.type == FileType::pipe)
		return -ESPIPE_ERROR;
	unsigned long end = static_cast<unsigned long>(offset + len);
	if (f->faults.size_limit >= 0 && end > static_cast<unsigned long>(f->faults.size_limit))
		return -KAPI_ENOSPC;
	std::lock_guard<std::mutex> gi(f->inode->lock);
	check_not_writing_directly(*f->inode, static_cast<unsigned long>(offset), static_cast<unsigned long>(len), "fallocate");
	std::vector<unsigned char> &data = f->inode->data;
	if (data.size() < end)
		data.resize(end, 0);
	if (mode == KAPI_FALLOC_FL_ZERO_RANGE)
		std::memset(data.data() + offset, 0, static_cast<std::size_t>(len));
	return 0;
}

} // extern "C"
