// snapshot_session.cpp: the start, loan, wait and stop steps of one session.
#include "tools/client/snapshot_session.h"

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <thread>

#include "tools/client/kallsyms.h"

namespace zsv {
namespace {

class OsThread final : public ProcessThread {
public:
	explicit OsThread(std::function<void()> body) : thread_(std::move(body)) {}
	~OsThread() override
	{
		if (thread_.joinable())
			thread_.detach(); // a loan the driver never returned; the process ends it
	}
	void join() override { thread_.join(); }

private:
	std::thread thread_;
};

std::optional<std::uint64_t> lookup(const std::string &symbols, std::string_view name)
{
	std::istringstream table(symbols);
	return find_text_symbol(table, name);
}

} // namespace

std::unique_ptr<ProcessThread> start_os_thread(std::function<void()> body)
{
	return std::make_unique<OsThread>(std::move(body));
}

Result<void> register_kernel_functions(Client &client, const std::string &kernel_symbols, bool multi_queue)
{
	if (multi_queue) {
		std::optional<std::uint64_t> submit = lookup(kernel_symbols, "blk_mq_submit_bio");
		if (!submit)
			return ClientError{"find blk_mq_submit_bio", ENOENT,
					   "the kernel symbol table does not show it (run as root; is kptr_restrict 2?)"};
		if (Result<void> set = client.set_default_request_fn(*submit); !set.ok())
			return set.error();
	}
	if (std::optional<std::uint64_t> ioprio = lookup(kernel_symbols, "__get_task_ioprio"))
		if (Result<void> set = client.set_get_task_ioprio_fn(*ioprio); !set.ok())
			return set.error();
	return {};
}

Result<std::unique_ptr<SnapshotSession>> SnapshotSession::start(Client &client, const SessionPlan &plan,
								 const ThreadStarter &start_thread)
{
	if (Result<void> registered = register_kernel_functions(client, plan.kernel_symbols, plan.multi_queue);
	    !registered.ok())
		return registered.error();
	StartRequest request;
	request.major = plan.major;
	request.minor = plan.minor;
	request.mode = USER_SPACE_FILE | (plan.change_tracking ? CTS : 0);
	request.device_name = plan.device_name;
	request.device_path = plan.device_path;
	request.backing_file = plan.backing_name;
	Result<StartReply> started = client.start(request);
	if (!started.ok())
		return started.error();

	std::unique_ptr<SnapshotSession> session(new SnapshotSession(client));
	session->id_ = started.value().id;
	session->reply_ = started.value();
	session->running_ = true;
	if (Result<void> lent = session->lend(plan, start_thread); !lent.ok())
		return lent.error(); // the destructor shuts the thread-less session down
	if (plan.make_snapshot_node)
		if (Result<void> node = plan.make_snapshot_node(session->id_); !node.ok())
			return node.error();
	return session;
}

Result<void> SnapshotSession::lend(const SessionPlan &plan, const ThreadStarter &start_thread)
{
	Result<std::vector<SessionEntry>> sessions = client_.get_session_list2(16);
	if (!sessions.ok())
		return sessions.error();
	for (const SessionEntry &entry : sessions.value())
		if (entry.id == id_)
			block_size_ = entry.block_size;
	if (block_size_ == 0)
		return ClientError{"find the block size of zsv" + std::to_string(id_), ENOENT,
				   "the session is not listed"};
	buffer_.assign(std::max<std::size_t>(kStagingBufferSize, 2 * block_size_), std::byte{0});

	ThreadLoan loan{1, id_, plan.backing_fd, buffer_};
	thread_ = start_thread([this, loan] { loan_result_ = client_.run_io_thread(loan); });
	Result<void> waited = client_.thread_wait_timeout(id_);
	if (!waited.ok()) {
		// The session must not run without its thread. NoThreadShutdown answers 0 when a
		// thread does serve after all (the wait came too late): then stop it properly.
		if (client_.no_thread_shutdown(id_).ok()) {
			Result<void> stopped = stop();
			(void)stopped; // the wait's failure is what the caller must hear
		} else {
			running_ = false;
			thread_->join();
		}
		return waited.error();
	}
	return {};
}

Result<void> SnapshotSession::stop()
{
	if (!running_)
		return {};
	Result<StopReply> stopped = client_.stop(id_);
	if (!stopped.ok())
		return stopped.error();
	running_ = false;
	thread_->join();
	thread_.reset();
	return loan_result_;
}

SnapshotSession::~SnapshotSession()
{
	if (running_ && !thread_) {
		// A session that never got its thread; the command answers -1 when it shut it down.
		Result<void> shut = client_.no_thread_shutdown(id_);
		(void)shut;
		return;
	}
	if (running_ && !stop().ok())
		(void)thread_.release(); // still served: the loan outlives this object, as the driver keeps it
}

} // namespace zsv
