// sim.h: what tests use of the user-space kernel, in one header: the module's load and
// unload, the control device as a client sees it, tasks and signals, the captured log,
// allocation injection and accounting, files, user memory, symbols, and (from block.h)
// disks and bios. Threads that entered no TaskScope run as the default "test" task.
#pragma once
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/kapi.h"
#include "sim/block.h"
#include "sim/context.h"
#include "sim/file.h"
#include "sim/memory.h"
#include "sim/task.h"

namespace sim {

// ---- The kernel as a whole ----
// A fresh kernel: drops disks, descriptors, tasks, log, injections and symbols, and frees
// leaked objects. Returns what the previous test left behind, one line per kind; empty if clean.
std::string reset();

// ---- The module ----
int load_module();   // runs zsv_init as an "insmod" task; its result (-EEXIST when loaded)
int unload_module(); // -EBUSY while a control handle or snapshot disk is open, else zsv_exit and 0
// Which load this is (1 for the first since the reset), as sysfs's folder of a loaded module
// tells one load from the next; 0 while the module is not loaded.
unsigned long module_load_number();

// ---- The control device, as a client's open file ----
struct ControlFile;
ControlFile *open_control();                                  // cow_open; nullptr when not registered or refused
long ioctl(ControlFile *file, unsigned int cmd, unsigned long arg); // cow_ioctl_unlocked as the current task
void close(ControlFile *file);                                // cow_release, and the handle is gone

// ---- Tasks ----
Task *test_task();              // the default task: pid 100, "test", child of init, CAP_SYS_ADMIN
Task *init_task();              // pid 1, no parent
// Queues a signal for the task, sets its pending flag and wakes its interruptible sleep;
// dropped when the task's process ignores every signal.
void send_signal(Task *task);
// The kernel's recalculation of the pending flag from the queued signals (recalc_sigpending,
// as when another thread of the process exits or a signal mask changes).
void recalc_sigpending(Task *task);
// hook runs on task, each time a wait of the task for an event is about to sleep; set it
// before the task runs.
void before_sleeps(Task *task, std::function<void()> hook);
// A thread that runs body as task; joined by join() or at destruction.
class TaskThread {
public:
	TaskThread(Task *task, std::function<void()> body);
	~TaskThread();
	TaskThread(const TaskThread &) = delete;
	TaskThread &operator=(const TaskThread &) = delete;
	void join();

private:
	std::thread thread_;
};

// ---- The kernel log ----
struct LogLine {
	int level;        // KAPI_LOG_*
	std::string text; // as formatted, without the trailing newline
};
std::vector<LogLine> log_lines();                    // every line since the last reset or clear_log
bool log_has(int level, const std::string &text);    // a line with exactly this level and text exists
void clear_log();

// ---- Files in a process's descriptor table ----
struct NewFile {
	int fd;
	struct file *file;
};
// A memory-backed empty file in task's process (default: the current task's), holding its
// descriptor's reference, opened as open says.
NewFile create_file(FileShape shape, bool fallocate, Task *task = nullptr, const FileOpen &open = {});
// Another opening of file's inode in task's process, as open(2) of its path makes it;
// fd is the negative error and file null when refused (-ETXTBSY: writers are denied).
NewFile reopen_file(struct file *file, const FileOpen &open, Task *task = nullptr);
// truncate(2) of the file's path: 0, or -ETXTBSY while writers are denied.
long truncate_file(struct file *file, long long size);
// fallocate(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE) through this opening: the range
// reads as zeros from then on. 0, or -EBADF for an opening without write access.
long punch_hole(struct file *file, long long offset, long long len);
int inode_writecount(struct file *file);             // i_writecount of the file's inode
// Places the file's inode on a file system of device dev with these extents (what fiemap
// and kapi_file_sb_dev report); the sim writes no bios for it, tests do.
void place_file(struct file *file, kapi_dev_t dev, std::vector<kapi_file_extent> extents);
void close_fd(int fd, Task *task = nullptr);         // drops the descriptor and its reference
std::vector<unsigned char> file_bytes(struct file *file);
void set_file_bytes(struct file *file, std::vector<unsigned char> bytes);
void set_file_faults(struct file *file, const FileFaults &faults); // counts from now
void set_file_dio_align(struct file *file, unsigned int align);    // 0: no direct I/O
FileCalls file_calls(struct file *file);
void write_back_file(struct file *file); // what the page cache holds of it reaches its disk
void release_direct_writes(struct file *file); // the held direct writes complete, on the interrupt thread
int direct_io_in_flight(struct file *file);   // direct reads and writes started and not yet completed
int file_refs(struct file *file);                    // references held (descriptor's included)

// ---- User memory ----
// Start of a user range of BAD_USER_RANGE_SIZE bytes that no copy can touch; the page
// before it is valid.
constexpr unsigned long BAD_USER_RANGE_SIZE = 64 * 1024;
unsigned long bad_user_address();
bool user_range_valid(unsigned long addr, unsigned long n); // a copy of [addr, addr + n) succeeds

// ---- Symbols ----
struct Symbol {
	std::string name;
	unsigned long address = 0;
	unsigned long size = 0;
	bool sealed = false; // its code does not begin with ENDBR64
};
void add_symbol(const Symbol &symbol);
void set_ibt_enforced(bool on); // kapi_ibt_enforced; off after reset

} // namespace sim
