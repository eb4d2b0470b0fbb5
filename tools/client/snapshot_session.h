// snapshot_session.h: the rules a client must follow to run one snapshot session, in one
// place: tell the driver the kernel functions it cannot find itself, start the session,
// lend it a thread of this same process (the backing file's descriptor and the staging
// buffer are only valid there) with a buffer of at least two blocks, wait until the
// driver serves on that thread, make sure the snapshot's device node exists, and stop.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/client/client.h"

namespace zsv {

// A thread of the calling process, running a body given to the starter.
class ProcessThread {
public:
	virtual ~ProcessThread() = default;
	virtual void join() = 0;
};
using ThreadStarter = std::function<std::unique_ptr<ProcessThread>(std::function<void()> body)>;

// std::thread: a thread of this process, as a real client lends.
std::unique_ptr<ProcessThread> start_os_thread(std::function<void()> body);

struct SessionPlan {
	int major = 0;
	int minor = 0;
	std::string device_path;   // "/dev/vda1"
	std::string device_name;   // "vda1"
	std::string backing_name;  // what the driver records for the backing file
	int backing_fd = -1;       // the open backing file, in this process
	bool change_tracking = false;
	bool multi_queue = false;  // the driver then needs blk_mq_submit_bio's address
	std::string kernel_symbols; // the text of /proc/kallsyms
	// Makes the snapshot's device node when the system did not; nothing when empty.
	std::function<Result<void>(int id)> make_snapshot_node;
};

// The staging buffer lent with the thread: this size, or two blocks if that is more.
inline constexpr std::size_t kStagingBufferSize = 1 << 20;

class SnapshotSession {
public:
	// Runs every step up to a served session; on failure, undoes what it did (a started
	// session without its thread is shut down) and says which step failed.
	static Result<std::unique_ptr<SnapshotSession>> start(Client &client, const SessionPlan &plan,
							      const ThreadStarter &start_thread);
	~SnapshotSession(); // stops a session still running; a stop the driver refuses is logged away
	SnapshotSession(const SnapshotSession &) = delete;
	SnapshotSession &operator=(const SnapshotSession &) = delete;

	int id() const { return id_; }
	unsigned long block_size() const { return block_size_; }
	const StartReply &reply() const { return reply_; }

	// StopZV; the lent thread then returns and is joined. A refused stop (the snapshot is
	// still mounted) leaves the session running, so it can be tried again.
	Result<void> stop();

private:
	SnapshotSession(Client &client) : client_(client) {}
	Result<void> lend(const SessionPlan &plan, const ThreadStarter &start_thread);

	Client &client_;
	int id_ = 0;
	bool running_ = false;
	unsigned long block_size_ = 0;
	StartReply reply_;
	std::vector<std::byte> buffer_;
	std::unique_ptr<ProcessThread> thread_;
	Result<void> loan_result_;
};

// The registration of kernel addresses the driver needs before a start: blk_mq_submit_bio
// for a multi-queue disk (missing is an error), __get_task_ioprio when the kernel has it
// (Debian's 7.3 kernel does not: no error).
Result<void> register_kernel_functions(Client &client, const std::string &kernel_symbols, bool multi_queue);

} // namespace zsv
