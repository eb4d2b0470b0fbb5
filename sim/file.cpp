// file.cpp: descriptor tables and memory-backed files: fget/fput, the file operations in
// their three shapes with optional fallocate, and the injected faults that let tests see
// how the driver handles short transfers, EIO and a full file system.
#include <cstring>

#include "driver/kapi.h"
#include "sim/context.h"
#include "sim/reset.h"
#include "sim/sim.h"

namespace sim {
namespace {
constexpr long EFAULT_ERROR = 14; // EFAULT: a user address that cannot be copied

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

long transfer_length(const FileFaults &faults, unsigned long len)
{
	if (faults.max_transfer && len > faults.max_transfer)
		len = faults.max_transfer;
	return static_cast<long>(len);
}

long read_model(struct file *f, unsigned long ubuf, unsigned long len, long long *pos)
{
	if (*pos < 0)
		return -KAPI_EINVAL;
	if (!user_range_valid(ubuf, len))
		return -EFAULT_ERROR;
	std::lock_guard<std::mutex> g(f->lock);
	f->calls.bytes_asked_to_read += len;
	if (fires(f->faults.eio_at_read))
		return -KAPI_EIO;
	unsigned long size = f->data.size();
	unsigned long start = static_cast<unsigned long>(*pos);
	long n = start >= size ? 0 : transfer_length(f->faults, std::min(len, size - start));
	std::memcpy(reinterpret_cast<void *>(ubuf), f->data.data() + start, static_cast<std::size_t>(n));
	*pos += n;
	return n;
}

long write_model(struct file *f, unsigned long ubuf, unsigned long len, long long *pos)
{
	if (*pos < 0)
		return -KAPI_EINVAL;
	if (!user_range_valid(ubuf, len))
		return -EFAULT_ERROR;
	std::lock_guard<std::mutex> g(f->lock);
	if (fires(f->faults.eio_at_write))
		return -KAPI_EIO;
	if (fires(f->faults.enospc_at_write))
		return -KAPI_ENOSPC;
	unsigned long n = static_cast<unsigned long>(transfer_length(f->faults, len));
	if (f->faults.size_limit >= 0) {
		if (*pos >= f->faults.size_limit)
			return len ? -KAPI_ENOSPC : 0;
		n = std::min<unsigned long>(n, static_cast<unsigned long>(f->faults.size_limit - *pos));
	}
	unsigned long start = static_cast<unsigned long>(*pos);
	if (f->data.size() < start + n)
		f->data.resize(start + n, 0);
	std::memcpy(f->data.data() + start, reinterpret_cast<const void *>(ubuf), n);
	*pos += static_cast<long long>(n);
	return static_cast<long>(n);
}

// The current task's process's descriptor table.
Process &current_process() { return *current()->process; }
} // namespace

NewFile create_file(FileShape shape, bool fallocate, Task *task)
{
	Process &process = *(task ? task : current())->process;
	auto *f = new struct file;
	f->ops = ops_of(shape, fallocate);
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
	std::lock_guard<std::mutex> g(f->lock);
	return f->data;
}

void set_file_bytes(struct file *f, std::vector<unsigned char> bytes)
{
	std::lock_guard<std::mutex> g(f->lock);
	f->data = std::move(bytes);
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
	if (before == 1)
		delete f;
}

unsigned int kapi_file_ops(const struct file *f) { return f->ops; }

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

long kapi_file_fallocate(struct file *f, int mode, long long offset, long long len)
{
	enter_op(f, KAPI_FILE_HAS_FALLOCATE, "fallocate", &FileCalls::fallocate);
	std::lock_guard<std::mutex> g(f->lock);
	if (offset < 0 || len <= 0)
		return -KAPI_EINVAL;
	if (mode != 0 && mode != KAPI_FALLOC_FL_ZERO_RANGE)
		return -KAPI_EOPNOTSUPP;
	unsigned long end = static_cast<unsigned long>(offset + len);
	if (f->faults.size_limit >= 0 && end > static_cast<unsigned long>(f->faults.size_limit))
		return -KAPI_ENOSPC;
	if (f->data.size() < end)
		f->data.resize(end, 0);
	if (mode == KAPI_FALLOC_FL_ZERO_RANGE)
		std::memset(f->data.data() + offset, 0, static_cast<std::size_t>(len));
	return 0;
}

} // extern "C"
