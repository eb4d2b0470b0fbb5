// agent.cpp: the agent's fetch thread, its socket and the wire form of its answers.
#include "tools/zsvctl/agent.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "tools/zsvctl/agent_state.h"
#include "tools/zsvctl/device_names.h"
#include "tools/zsvctl/file_lock.h"
#include "tools/zsvctl/json_writer.h"

namespace zsv {
namespace {

constexpr int kFetchBatch = 256;
constexpr int kPollMs = 200; // how soon the socket loop notices stop
// How often at most the maps of changes since the last cut go to disk. Their folder may lie
// on a tracked device, where every save is itself a change to fetch: saving on each fetch
// would keep the device busy writing the agent's own maps.
constexpr auto kMapSaveInterval = std::chrono::seconds(5);

std::string new_instance()
{
	std::random_device random;
	std::ostringstream id;
	id << std::hex << random() << random();
	return id.str();
}

Result<int> connect_to(const std::string &path)
{
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return ClientError{"socket", errno, {}};
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
	if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
		const int error = errno;
		::close(fd);
		return ClientError{"reach the agent at " + path, error, "is 'zsvctl agent' running?"};
	}
	return fd;
}

std::string read_line(int fd)
{
	std::string line;
	char c;
	while (::read(fd, &c, 1) == 1 && c != '\n')
		line += c;
	return line;
}

void write_text(int fd, const std::string &text)
{
	std::size_t done = 0;
	while (done < text.size()) {
		ssize_t n = ::write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		done += static_cast<std::size_t>(n);
	}
}

Result<std::string> ask(const std::string &state_dir, const std::string &request)
{
	Result<int> fd = connect_to(agent_socket_path(state_dir));
	if (!fd.ok())
		return fd.error();
	write_text(fd.value(), request + "\n");
	std::string answer = read_line(fd.value());
	::close(fd.value());
	if (answer.empty())
		return ClientError{"ask the agent", EPROTO, "no answer"};
	if (answer.starts_with("error "))
		return ClientError{"ask the agent", EINVAL, answer.substr(6)};
	return answer;
}

// The name the agent's state and status give a device known by its "MAJ:MIN" key: one that
// outlives a boot when it has one, else the key.
std::string device_name(const std::string &key)
{
	unsigned maj = 0, min = 0;
	char colon = 0;
	std::istringstream numbers(key);
	if (!(numbers >> maj >> colon >> min) || colon != ':')
		return key;
	std::string name = stable_device_name(maj, min);
	return name.empty() ? key : name;
}

std::string map_path(const std::string &state_dir, const std::string &device, const char *kind)
{
	return state_dir + "/" + device_name(device) + "." + kind + ".map";
}

// The agent proper: the fetch thread's state and what the socket asks of it.
class Agent {
public:
	Agent(const std::string &state_dir, Transport &control, ChangeAgent core)
		: state_dir_(state_dir), client_(control), core_(std::move(core))
	{
	}

	void fetch_loop(const std::atomic<bool> &stop)
	{
		while (!stop.load()) {
			const std::uint64_t asked = cut_requests_.load();
			Result<ChangeBatch> batch = client_.get_changed_records_v2(kFetchBatch);
			std::lock_guard<std::mutex> guard(lock_);
			if (!batch.ok()) {
				fetch_error_ = batch.error().message();
				core_.ingest({false, 0, {}}); // a failed fetch may have lost records
			} else {
				core_.ingest(batch.value());
				// This fetch began after every ticket up to asked was issued, so it took
				// everything queued before them; later tickets wait for the next round.
				if (batch.value().inqueue == 0)
					drained_ = std::max(drained_, asked);
				maps_changed_ = maps_changed_ || !batch.value().records.empty();
				if (maps_changed_ && std::chrono::steady_clock::now() - maps_saved_at_ >= kMapSaveInterval)
					save_maps();
			}
			drained_changed_.notify_all();
		}
	}

	// Returns once every record queued before the call is taken in (an empty answer), or why not.
	std::string drain(std::unique_lock<std::mutex> &guard)
	{
		const std::uint64_t ticket = ++cut_requests_;
		while (drained_ < ticket) {
			guard.unlock();
			Result<void> unblocked = client_.unblock_change_records();
			guard.lock();
			if (!unblocked.ok())
				return "error " + unblocked.error().message();
			drained_changed_.wait_for(guard, std::chrono::milliseconds(kPollMs));
		}
		return {};
	}

	std::string drain()
	{
		std::unique_lock<std::mutex> guard(lock_);
		std::string failed = drain(guard);
		return failed.empty() ? "drained" : failed;
	}

	std::string cut(const CutRequest &request)
	{
		std::unique_lock<std::mutex> guard(lock_);
		if (std::string failed = drain(guard); !failed.empty())
			return failed;
		CutReply reply = core_.cut(request);
		std::ostringstream answer;
		if (reply.incremental) {
			const std::string path = map_path(state_dir_, request.device, ("cut-" + std::to_string(reply.epoch)).c_str());
			if (Result<void> saved = reply.changes.save(path); !saved.ok())
				return "error " + saved.error().message();
			answer << "incremental " << reply.instance << " " << reply.epoch << " " << path;
		} else {
			answer << "full " << reply.instance << " " << reply.epoch << " " << reply.reason;
		}
		save_maps();
		return answer.str();
	}

	std::string status()
	{
		std::lock_guard<std::mutex> guard(lock_);
		std::ostringstream text;
		JsonWriter json(text);
		json.begin_object();
		json.key("instance").value(core_.instance());
		json.key("records").value(core_.records());
		json.key("losses").value(core_.losses());
		json.key("fetch_error").value(fetch_error_);
		json.key("devices").begin_array();
		for (const auto &[name, device] : core_.devices()) {
			json.begin_object();
			json.key("device").value(name);
			json.key("epoch").value(device.epoch);
			json.key("changed_units").value(device.pending.count());
			json.key("tracking_intact").value(device.intact());
			json.key("name").value(device_name(name));
			json.end_object();
		}
		json.end_array().end_object();
		return text.str();
	}

	void wake_fetch() { (void)client_.unblock_change_records(); }

	// At the agent's end, once the fetch thread has returned: what is still queued is taken
	// in, so that the close of its handle drops nothing the next agent could have had. (A
	// write between this last fetch and the close is dropped, and the next agent hears it.)
	void take_in_the_rest()
	{
		for (;;) {
			if (!client_.unblock_change_records().ok())
				return;
			Result<ChangeBatch> batch = client_.get_changed_records_v2(kFetchBatch);
			std::lock_guard<std::mutex> guard(lock_);
			if (!batch.ok()) {
				core_.ingest({false, 0, {}}); // a failed fetch may have lost records
				return;
			}
			core_.ingest(batch.value());
			if (batch.value().inqueue == 0)
				return;
		}
	}

	// The maps as they are at the agent's end, once the fetch thread has returned, and the
	// state the next agent on this loaded module takes up.
	Result<void> save_at_end(const std::string &module_instance)
	{
		std::lock_guard<std::mutex> guard(lock_);
		if (maps_changed_)
			save_maps();
		return keep_agent_state(state_dir_, module_instance, core_);
	}

private:
	// Called with lock_ held: each device's map of changes since its last cut, on disk.
	void save_maps()
	{
		for (const auto &[name, device] : core_.devices())
			// The copy on disk is for people and tools; cuts are served from memory.
			(void)device.pending.save(map_path(state_dir_, name, "pending"));
		maps_changed_ = false;
		maps_saved_at_ = std::chrono::steady_clock::now();
	}

	std::string state_dir_;
	Client client_;
	ChangeAgent core_;
	std::mutex lock_;
	std::condition_variable drained_changed_;
	std::atomic<std::uint64_t> cut_requests_{0};
	std::uint64_t drained_ = 0; // the cut tickets whose records are all taken in
	std::string fetch_error_;
	bool maps_changed_ = false; // since the last save
	std::chrono::steady_clock::time_point maps_saved_at_{};
};

// Root only: the socket is mode 0600 in a 0700 folder, and the peer's credentials agree.
bool peer_is_root(int fd)
{
	ucred credentials{};
	socklen_t len = sizeof credentials;
	return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &len) == 0 && credentials.uid == 0;
}

std::string answer(Agent &agent, const std::string &request)
{
	if (request == "status")
		return agent.status();
	if (request == "drain")
		return agent.drain();
	std::istringstream words(request);
	std::string verb, device, instance;
	std::uint64_t epoch = 0;
	if (words >> verb >> device >> instance >> epoch && verb == "cut")
		return agent.cut({device, instance == "-" ? "" : instance, epoch});
	return "error unknown request '" + request + "'";
}

} // namespace

std::string agent_socket_path(const std::string &state_dir) { return state_dir + "/agent.sock"; }
std::string agent_lock_path(const std::string &state_dir) { return state_dir + "/agent.lock"; }

int run_agent(const std::string &state_dir, Transport &control, std::ostream &err, const std::atomic<bool> &stop)
{
	if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
		err << "zsvctl agent: cannot create " << state_dir << ": " << std::strerror(errno) << '\n';
		return 1;
	}
	::chmod(state_dir.c_str(), 0700);
	// One agent per folder: a second one would take over the socket and strand the first.
	Result<FileLock> instance = FileLock::take(agent_lock_path(state_dir));
	if (!instance.ok()) {
		if (instance.error().error == EBUSY)
			err << "zsvctl agent: an agent already runs with its state in " << state_dir << " (it holds "
			    << agent_lock_path(state_dir) << "); stop it first, or give this one another --state DIR\n";
		else
			err << "zsvctl agent: " << instance.error().message() << '\n';
		return 1;
	}
	const std::string path = agent_socket_path(state_dir);
	// Bound under another name and renamed once it listens (over a socket left by an agent
	// that died): a client that finds the path can connect.
	const std::string binding = path + ".new";
	const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::strncpy(address.sun_path, binding.c_str(), sizeof address.sun_path - 1);
	::unlink(binding.c_str());
	if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
	    ::chmod(binding.c_str(), 0600) != 0 || ::listen(listener, 8) != 0 ||
	    ::rename(binding.c_str(), path.c_str()) != 0) {
		err << "zsvctl agent: cannot listen on " << path << ": " << std::strerror(errno) << '\n';
		if (listener >= 0)
			::close(listener);
		return 1;
	}
	// The identity is read while this agent's handle keeps the module loaded.
	const std::string module_instance = control.module_instance();
	std::optional<ChangeAgent> kept = take_up_agent_state(state_dir, module_instance);
	if (kept)
		err << "zsvctl agent: took up the change history that the agent before it left on this loaded module\n";
	Agent agent(state_dir, control, kept ? std::move(*kept) : ChangeAgent(new_instance()));
	std::thread fetcher([&] { agent.fetch_loop(stop); });
	while (!stop.load()) {
		pollfd waiting{listener, POLLIN, 0};
		if (::poll(&waiting, 1, kPollMs) <= 0) {
			// A quiet while: let the fetch return what is queued, so that a loss the driver
			// reports is heard before a later snapshot with tracking clears it.
			agent.wake_fetch();
			continue;
		}
		const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
		if (peer < 0)
			continue;
		write_text(peer, (peer_is_root(peer) ? answer(agent, read_line(peer)) : "error only root may ask") + "\n");
		::close(peer);
	}
	agent.wake_fetch();
	fetcher.join();
	agent.take_in_the_rest();
	if (Result<void> kept_state = agent.save_at_end(module_instance); !kept_state.ok())
		err << "zsvctl agent: " << kept_state.error().message()
		    << "; the next agent starts a new history, and each image's next backup is full\n";
	::close(listener);
	// The lock goes before the socket: whoever sees the socket gone may start the next agent.
	{
		const FileLock released = std::move(instance).value();
	}
	::unlink(path.c_str());
	return 0;
}

Result<CutReply> request_cut(const std::string &state_dir, const CutRequest &request)
{
	Result<std::string> answered = ask(state_dir, "cut " + request.device + " " +
							      (request.instance.empty() ? "-" : request.instance) + " " +
							      std::to_string(request.epoch));
	if (!answered.ok())
		return answered.error();
	std::istringstream words(answered.value());
	std::string kind, rest;
	CutReply reply;
	if (!(words >> kind >> reply.instance >> reply.epoch) || (kind != "full" && kind != "incremental"))
		return ClientError{"ask the agent", EPROTO, "an answer not understood: " + answered.value()};
	words >> std::ws;
	std::getline(words, rest);
	reply.incremental = kind == "incremental";
	if (!reply.incremental) {
		reply.reason = rest;
		return reply;
	}
	Result<ChangeMap> changes = ChangeMap::load(rest);
	::unlink(rest.c_str());
	if (!changes.ok())
		return changes.error();
	reply.changes = std::move(changes).value();
	return reply;
}

Result<std::string> request_status(const std::string &state_dir) { return ask(state_dir, "status"); }

Result<void> request_drain(const std::string &state_dir)
{
	Result<std::string> answered = ask(state_dir, "drain");
	if (!answered.ok())
		return answered.error();
	return {};
}

} // namespace zsv
