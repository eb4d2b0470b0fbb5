// ioctl_fuzzer.cpp: a libFuzzer target over the control device's dispatcher. Each input
// boots a fresh user-space kernel with the module loaded, brings one session into a chosen
// state, then sends a run of commands whose codes, records, counts, strings and user
// addresses are drawn from the input with the records' structure. After the run the module
// is unloaded; anything left allocated, any sanitizer report or any hang is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/locks.h"
#include "driver/session.h"
#include "driver/zsvdriver.h"
#include "sim/sim.h"

namespace {

constexpr unsigned kBlock = 4096;
constexpr kapi_sector_t kDiskSectors = 2048;
constexpr int kMaxCommands = 24;
constexpr unsigned long kLargestUserBuffer = 4ul << 20; // the most the sim lets one kmalloc hold
constexpr unsigned long kKernelHalf = 0xffff888000000000ul;

// The states a session can be in when the fuzzed commands begin.
enum class SessionState {
	none,             // no session
	started,          // started, no thread lent
	running,          // started, a thread lent and serving
	invalidated,      // running, then invalidated
	tracking,         // running with change tracking, records queued
	stopped,          // started and stopped again
	unloading,        // the unload command has run: starts are refused
	kMaxValue = unloading,
};

// Where a user pointer in a record points.
enum class UserAddress {
	valid,      // a buffer of the size the record promises
	null,       // the null page
	bad,        // the sim's inaccessible range
	straddling, // begins in valid memory, runs into the inaccessible range
	kernel,     // the kernel half of the address space
	kMaxValue = kernel,
};

struct Command {
	unsigned code;
	unsigned long arg_bytes; // what the driver copies in or out at arg
};

constexpr Command kCommands[] = {
	{ZSV_StartZV, sizeof(snap_shot_request)},
	{ZSV_StopZV, sizeof(snap_shot_request)},
	{ZSV_GetZVList, ZSV_MAX_SESSIONS * sizeof(session_list)},
	{ZSV_GetZVDev, sizeof(snap_shot_request)},
	{ZSV_GetDevPath, sizeof(get_string)},
	{ZSV_GetBackingFile, sizeof(get_string)},
	{ZSV_GetSessionError, sizeof(get_string)},
	{ZSV_GetChangedRecords, sizeof(change_recrod_request)},
	{ZSV_UnblockChangeRecords, sizeof(int)},
	{ZSV_ListLokcs, sizeof(int)},
	{ZSV_GetVersion, sizeof(version_info)},
	{ZSV_GetZVList2, sizeof(session_list_request)},
	{ZSV_GetZVListCount, sizeof(int)},
	{ZSV_Unload, sizeof(int)},
	{ZSV_ErrorCTS, sizeof(int)},
	{ZSV_SetCowFile, sizeof(set_cow_file)},
	{ZSV_StartZV2, sizeof(snap_shot_request)},
	{ZSV_RunIOThread, sizeof(q9_thread_info)},
	{ZSV_ThreadWaitTimeout, sizeof(snap_shot_request)},
	{ZSV_NoThreadShutdown, sizeof(snap_shot_request)},
	{ZSV_GetChangedRecordsV2, sizeof(change_recrod_request_v2)},
	{ZSV_SetDefaultRequestFnAbs, sizeof(unsigned long)},
	{ZSV_SetGetTaskIoprioFn, sizeof(unsigned long)},
};

[[noreturn]] void finding(const std::string &what)
{
	std::fprintf(stderr, "ioctl_fuzzer: %s\n", what.c_str());
	std::abort();
}

// One input's kernel, module, disk, client and the memory its commands point at.
class Run {
public:
	explicit Run(FuzzedDataProvider &in) : in_(in) {}

	void boot()
	{
		const std::string left = sim::reset();
		if (!left.empty())
			finding("the previous run left: " + left);
		if (sim::load_module() != 0)
			finding("the module did not load");
		sim::add_symbol({"blk_mq_submit_bio", reinterpret_cast<unsigned long>(&sim::blk_mq_submit_bio), 64, false});
		client_ = sim::task_create("zesvane");
		sim::TaskScope scope(client_);
		control_ = sim::open_control();
		sim::DiskLayout layout;
		layout.name = "sda";
		layout.major = 8;
		layout.sectors = kDiskSectors;
		layout.partitions = {{256, 1024}};
		disk_ = sim::disk_create(layout);
		origin_ = sim::disk_bdev(disk_);
		sim::mount(origin_, kBlock);
	}

	void enter_state(SessionState state)
	{
		if (state == SessionState::none)
			return;
		if (state == SessionState::unloading) {
			command(ZSV_Unload, 0);
			return;
		}
		snap_shot_request request = {};
		request.major = 8;
		request.mode = USER_SPACE_FILE | (state == SessionState::tracking ? CTS : 0);
		std::snprintf(request.backing_file, sizeof request.backing_file, "/var/snap");
		if (command(ZSV_StartZV2, address_of(request)) != 0)
			finding("the set-up start failed");
		session_id_ = request.id;
		if (state == SessionState::started)
			return;
		if (state == SessionState::stopped) {
			command(ZSV_StopZV, address_of(request));
			return;
		}
		lend_thread(session_id_, backing_fd(), 64 * 1024);
		snap_shot_request wait = {};
		wait.id = session_id_;
		if (command(ZSV_ThreadWaitTimeout, address_of(wait)) != 0)
			finding("the lent thread did not start");
		if (state == SessionState::invalidated) {
			sem_guard guard(&session_list_lock);
			invalidate_session(get_cow_session_by_id(session_id_), "FUZZ");
		}
		if (state == SessionState::tracking) {
			const std::vector<unsigned char> bytes(kBlock, 0x5a);
			for (kapi_sector_t sector = 0; sector < 64; sector += kBlock / 512)
				sim::bdev_write(origin_, sector, bytes.data(), bytes.size());
		}
	}

	void fuzz_commands()
	{
		for (int i = 0; i < kMaxCommands && in_.remaining_bytes() > 0; i++)
			one_command();
	}

	// Unload ends every session, so every lent thread returns; then nothing may be left.
	void shut_down()
	{
		client_->sigpending = false;
		const long unloaded = command(ZSV_Unload, 0);
		if (unloaded != 0)
			finding("the unload command failed: " + std::to_string(unloaded));
		for (auto &thread : lent_)
			thread->join();
		{
			sim::TaskScope scope(client_);
			sim::close(control_);
		}
		sim::disk_destroy(disk_);
		if (sim::unload_module() != 0)
			finding("the module did not unload");
		const std::string left = sim::reset();
		if (!left.empty())
			finding("the run left: " + left);
	}

private:
	template <typename T> static unsigned long address_of(T &record) { return reinterpret_cast<unsigned long>(&record); }

	long command(unsigned code, unsigned long arg)
	{
		sim::TaskScope scope(client_);
		return sim::ioctl(control_, code, arg);
	}

	int backing_fd()
	{
		backing_.push_back(sim::create_file(sim::FileShape::read_write, true, client_));
		return backing_.back().fd;
	}

	// A heap buffer of exactly bytes, so that a copy past its end is an ASan finding.
	unsigned char *buffer(unsigned long bytes)
	{
		buffers_.push_back(std::make_unique<unsigned char[]>(bytes ? bytes : 1));
		std::memset(buffers_.back().get(), 0, bytes);
		return buffers_.back().get();
	}

	// A user address of the drawn kind for a region of bytes bytes (valid only if it fits).
	unsigned long user_address(unsigned long bytes)
	{
		UserAddress kind = in_.ConsumeEnum<UserAddress>();
		if ((kind == UserAddress::valid && bytes > kLargestUserBuffer) || (kind == UserAddress::straddling && bytes < 2))
			kind = UserAddress::bad;
		switch (kind) {
		case UserAddress::valid:
			return reinterpret_cast<unsigned long>(buffer(bytes));
		case UserAddress::null:
			return in_.ConsumeIntegralInRange<unsigned long>(0, 4095);
		case UserAddress::bad:
			return sim::bad_user_address() + in_.ConsumeIntegralInRange<unsigned long>(0, sim::BAD_USER_RANGE_SIZE - 1);
		case UserAddress::straddling:
			// Fewer bytes before the range than the region has, so that it always runs into it.
			return sim::bad_user_address() - in_.ConsumeIntegralInRange<unsigned long>(1, bytes - 1 < 64 ? bytes - 1 : 64);
		case UserAddress::kernel:
			return kKernelHalf + in_.ConsumeIntegral<unsigned int>();
		}
		return 0;
	}

	// An int drawn toward the values that break code: limits, signs, ids, the session's own.
	int count_or_id()
	{
		switch (in_.ConsumeIntegralInRange(0, 7)) {
		case 0:
			return INT_MIN;
		case 1:
			return INT_MAX;
		case 2:
			return -1;
		case 3:
			return 0;
		case 4:
			return session_id_;
		case 5:
			return ZSV_MAX_SESSIONS + in_.ConsumeIntegralInRange(-1, 1);
		case 6:
			return in_.ConsumeIntegralInRange(1, 4096);
		default:
			return in_.ConsumeIntegral<int>();
		}
	}

	// A string field: terminated, unterminated, empty or one of the names in use.
	void fill_string(char *field, size_t size)
	{
		switch (in_.ConsumeIntegralInRange(0, 3)) {
		case 0:
			std::memset(field, 'a' + in_.ConsumeIntegralInRange(0, 25), size);
			break;
		case 1:
			std::snprintf(field, size, "/var/snap");
			break;
		case 2:
			field[0] = 0;
			break;
		default: {
			const std::string s = in_.ConsumeRandomLengthString(size);
			std::memcpy(field, s.data(), s.size());
		}
		}
	}

	void fill_request(snap_shot_request *r)
	{
		r->id = count_or_id();
		const bool the_disk = in_.ConsumeBool();
		r->major = the_disk ? 8 : count_or_id();
		r->minor = the_disk ? in_.ConsumeIntegralInRange(0, 2) : count_or_id();
		r->mode = in_.ConsumeBool() ? USER_SPACE_FILE | (in_.ConsumeBool() ? CTS : 0) : in_.ConsumeIntegral<int>();
		fill_string(r->device_name, sizeof r->device_name);
		fill_string(r->device_path, sizeof r->device_path);
		fill_string(r->backing_file, sizeof r->backing_file);
		fill_string(r->backing_dev, sizeof r->backing_dev);
	}

	template <typename Element, typename Request> void fill_array_request(Request *r, Element **array)
	{
		r->size = count_or_id();
		const unsigned long bytes = r->size > 0 ? static_cast<unsigned long>(r->size) * sizeof(Element) : 0;
		*array = reinterpret_cast<Element *>(user_address(bytes));
	}

	void fill_thread_info(q9_thread_info *ti)
	{
		ti->id = count_or_id();
		ti->session_id = in_.ConsumeBool() ? session_id_ : count_or_id();
		ti->file_fd = in_.ConsumeBool() ? backing_fd() : count_or_id();
		ti->buffer_size = in_.ConsumeBool() ? 64 * 1024 : count_or_id();
		const unsigned long bytes = ti->buffer_size > 0 ? static_cast<unsigned long>(ti->buffer_size) : 0;
		ti->user_addr = user_address(bytes);
	}

	unsigned long function_address()
	{
		const unsigned long real = reinterpret_cast<unsigned long>(&sim::blk_mq_submit_bio);
		switch (in_.ConsumeIntegralInRange(0, 3)) {
		case 0:
			return real;
		case 1:
			return real + in_.ConsumeIntegralInRange(1, 63);
		case 2:
			return 0;
		default:
			return in_.ConsumeIntegral<unsigned long>();
		}
	}

	// Fill the record a command carries, with the structure of its type.
	void fill_record(unsigned code, unsigned char *arg)
	{
		switch (code) {
		case ZSV_StartZV:
		case ZSV_StopZV:
		case ZSV_GetZVDev:
		case ZSV_StartZV2:
		case ZSV_ThreadWaitTimeout:
		case ZSV_NoThreadShutdown:
			fill_request(reinterpret_cast<snap_shot_request *>(arg));
			break;
		case ZSV_GetDevPath:
		case ZSV_GetBackingFile:
		case ZSV_GetSessionError: {
			auto *g = reinterpret_cast<get_string *>(arg);
			g->id = count_or_id();
			fill_string(g->string, sizeof g->string);
			break;
		}
		case ZSV_GetChangedRecords: {
			auto *r = reinterpret_cast<change_recrod_request *>(arg);
			fill_array_request(r, &r->cru);
			break;
		}
		case ZSV_GetChangedRecordsV2: {
			auto *r = reinterpret_cast<change_recrod_request_v2 *>(arg);
			fill_array_request(r, &r->cru);
			break;
		}
		case ZSV_GetZVList2: {
			auto *r = reinterpret_cast<session_list_request *>(arg);
			fill_array_request(r, &r->sl);
			break;
		}
		case ZSV_SetCowFile: {
			auto *r = reinterpret_cast<set_cow_file *>(arg);
			r->id = count_or_id();
			r->fd = count_or_id();
			fill_string(r->backing_file, sizeof r->backing_file);
			break;
		}
		case ZSV_RunIOThread:
			fill_thread_info(reinterpret_cast<q9_thread_info *>(arg));
			break;
		case ZSV_SetDefaultRequestFnAbs:
		case ZSV_SetGetTaskIoprioFn: {
			const unsigned long addr = function_address();
			std::memcpy(arg, &addr, sizeof addr);
			break;
		}
		default: {
			const int value = in_.ConsumeIntegral<int>();
			std::memcpy(arg, &value, sizeof value);
		}
		}
	}

	// The wait for a lent thread is uninterruptible and lasts 30 s: only wait where a
	// thread has attached or no session answers.
	static bool wait_would_stall(unsigned long arg)
	{
		snap_shot_request r;
		std::memcpy(&r, reinterpret_cast<const void *>(arg), sizeof r);
		sem_guard guard(&session_list_lock);
		cow_session *cs = get_cow_session_by_id(r.id);
		return cs && atomic_read(&cs->thread_info->io_threads_started) == 0;
	}

	void lend_thread(int session_id, int fd, int buffer_size)
	{
		auto *ti = reinterpret_cast<q9_thread_info *>(buffer(sizeof(q9_thread_info)));
		ti->session_id = session_id;
		ti->file_fd = fd;
		ti->buffer_size = buffer_size;
		ti->user_addr = reinterpret_cast<unsigned long>(buffer(static_cast<unsigned long>(buffer_size)));
		start_lent(reinterpret_cast<unsigned long>(ti));
	}

	// A lent thread serves until its session ends: it runs beside the fuzzed commands.
	void start_lent(unsigned long arg)
	{
		sim::Task *io = sim::task_create("zesvane-io", client_, true);
		lent_.push_back(std::make_unique<sim::TaskThread>(io, [this, arg] { sim::ioctl(control_, ZSV_RunIOThread, arg); }));
	}

	// The known command with this code, or a code no command has, carrying an int.
	static Command command_of(unsigned code)
	{
		for (const Command &c : kCommands)
			if (c.code == code)
				return c;
		return {code, sizeof(int)};
	}

	// Events between commands, so that commands meet sessions with copied-out blocks and
	// snapshot devices that have been read, and a client whose sleeps a signal cuts short:
	// an origin write, a snapshot read as the client, or the client's signal raised or cleared.
	void one_event()
	{
		const int event = in_.ConsumeIntegralInRange(0, 2);
		if (event == 2) {
			client_->sigpending = !client_->sigpending.load();
			return;
		}
		const kapi_sector_t sector = in_.ConsumeIntegralInRange<kapi_sector_t>(0, kDiskSectors / 8 - 1) * 8;
		std::vector<unsigned char> bytes(kBlock, 0x5a);
		if (event == 1) {
			sim::bdev_write(origin_, sector, bytes.data(), bytes.size());
			return;
		}
		sim::TaskScope scope(client_);
		file *f = nullptr;
		if (kapi_bdev_open_by_dev(KAPI_MKDEV(ZSV_CLONE_MAJOR, count_or_id() & 0xff), &f) != 0)
			return;
		if (sector + kBlock / 512 <= kapi_bdev_nr_sectors(kapi_file_bdev(f)))
			sim::bdev_read(kapi_file_bdev(f), sector, bytes.data(), bytes.size());
		kapi_bdev_fput(f);
	}

	void one_command()
	{
		if (in_.ConsumeIntegralInRange(0, 7) == 0) {
			one_event();
			return;
		}
		const bool raw_code = in_.ConsumeIntegralInRange(0, 15) == 0;
		const Command c = raw_code ? command_of(in_.ConsumeIntegral<unsigned>())
					   : kCommands[in_.ConsumeIntegralInRange<size_t>(0, std::size(kCommands) - 1)];
		const unsigned long arg = user_address(c.arg_bytes);
		const bool arg_valid = arg >= 4096 && arg < kKernelHalf && sim::user_range_valid(arg, c.arg_bytes);
		if (arg_valid) {
			// A user address need not suit the record's alignment: fill an aligned copy.
			std::vector<std::max_align_t> record(c.arg_bytes / sizeof(std::max_align_t) + 1);
			fill_record(c.code, reinterpret_cast<unsigned char *>(record.data()));
			std::memcpy(reinterpret_cast<void *>(arg), record.data(), c.arg_bytes);
		}
		if (c.code == ZSV_ThreadWaitTimeout && arg_valid && wait_would_stall(arg))
			return;
		if (c.code == ZSV_RunIOThread) {
			start_lent(arg);
			return;
		}
		// A fetch waits for records that may never come; the unblock ends that wait.
		if (c.code == ZSV_GetChangedRecords || c.code == ZSV_GetChangedRecordsV2)
			command(ZSV_UnblockChangeRecords, 0);
		command(c.code, arg);
	}

	FuzzedDataProvider &in_;
	sim::Task *client_ = nullptr;
	sim::ControlFile *control_ = nullptr;
	gendisk *disk_ = nullptr;
	block_device *origin_ = nullptr;
	int session_id_ = 0;
	std::vector<sim::NewFile> backing_;
	std::vector<std::unique_ptr<unsigned char[]>> buffers_;
	std::vector<std::unique_ptr<sim::TaskThread>> lent_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	Run run(in);
	run.boot();
	run.enter_state(in.ConsumeEnum<SessionState>());
	run.fuzz_commands();
	run.shut_down();
	return 0;
}
