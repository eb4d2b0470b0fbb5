// client.h: the driver's control commands as typed calls, one per command. Each call
// packs its record, issues it through a Transport and returns the typed reply or a
// ClientError naming the command and the error number (and, for commands on a session,
// the session's error text when the driver holds one).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/client/commands.h"
#include "tools/client/result.h"
#include "tools/client/transport.h"

namespace zsv {

// What GetSessionError answers for an id that names no session.
inline constexpr std::string_view kNoSuchSessionText = "NO ERROR";

struct VersionInfo {
	std::uint64_t major = 0;
	std::uint64_t minor = 0;
	std::uint64_t maint = 0;
	std::uint64_t build = 0;

	// "4.6.680 build 446", the form of the module's own version string.
	std::string text() const;
};

// A time interval as the driver reports it: seconds and nanoseconds.
struct Interval {
	unsigned long sec = 0;
	unsigned long nsec = 0;
};

// One entry of a session list.
struct SessionEntry {
	int id = 0;
	unsigned long time = 0; // snapshot time, seconds since the epoch
	unsigned long block_size = 0;
	Interval get_freeze;    // from the freeze request until the file system was frozen
	Interval froze;         // from the freeze request until it was thawed again
	int mode = 0;           // mode bits as given at start
	bool error = false;     // the session has been marked in error
};

struct StartRequest {
	int major = 0;
	int minor = 0;
	int mode = 0;
	std::string device_name;
	std::string device_path;
	std::string backing_file;
	std::string backing_dev;
	unsigned long long bfree = 0;
};

struct StartReply {
	int id = 0;
	int mode = 0; // with STARTED added by the driver
	int active_sessions = 0;
	unsigned long time = 0;
	Interval get_freeze;
	Interval froze;
};

struct StopReply {
	std::string backing_file; // the stopped session's recorded name; empty if none stopped
	int active_sessions = 0;
};

// One changed extent; both fetch versions report into this shape.
struct ChangeRecord {
	std::uint64_t major = 0;
	std::uint64_t minor = 0;
	std::uint64_t start_sector = 0;
	std::uint64_t num_sectors = 0;
	bool operator==(const ChangeRecord &) const = default;
};

struct ChangeBatch {
	bool tracking = false; // false when a change may have been missed since the last fetch (each loss is told once)
	int inqueue = 0;       // records still queued after this fetch
	std::vector<ChangeRecord> records;
};

// The loan of the calling thread to a session as its IO thread.
struct ThreadLoan {
	int thread_id = 0;  // the client's number for the thread, used in the driver's messages
	int session_id = 0;
	int file_fd = -1;   // open backing file of the calling process
	std::span<std::byte> buffer; // staging buffer, at least two blocks of the session
};

class Client {
public:
	explicit Client(Transport &transport) : transport_(transport) {}

	// Sessions.
	Result<void> start_v1(); // StartZV: the out-of-date start, which the driver refuses
	Result<StartReply> start(const StartRequest &request); // StartZV2
	Result<StopReply> stop(int id);                          // StopZV
	Result<void> set_cow_file(int id, int fd, std::string_view backing_file); // SetCowFile

	// IO thread. run_io_thread blocks until the session's service is over.
	Result<void> run_io_thread(const ThreadLoan &loan); // RunIOThread
	Result<void> thread_wait_timeout(int id);          // ThreadWaitTimeout
	Result<void> no_thread_shutdown(int id);           // NoThreadShutdown
	Result<void> list_locks();                         // ListLokcs

	// Queries.
	Result<VersionInfo> get_version();                                 // GetVersion
	Result<int> get_session_count();                                   // GetZVListCount
	Result<std::vector<SessionEntry>> get_session_list();              // GetZVList (16 entries)
	Result<std::vector<SessionEntry>> get_session_list2(int capacity); // GetZVList2
	Result<int> get_session_id(int major, int minor);                 // GetZVDev
	Result<std::string> get_device_path(int id);                      // GetDevPath
	Result<std::string> get_backing_file(int id);                     // GetBackingFile
	Result<std::string> get_session_error(int id);                    // GetSessionError

	// Change records. A fetch waits until max records are queued or it is unblocked.
	Result<ChangeBatch> get_changed_records(int max);    // GetChangedRecords (16-bit numbers)
	Result<ChangeBatch> get_changed_records_v2(int max); // GetChangedRecordsV2
	Result<void> unblock_change_records();               // UnblockChangeRecords
	Result<void> error_cts();                            // ErrorCTS

	// Module.
	Result<void> unload();                                      // Unload
	Result<void> set_default_request_fn(std::uint64_t address); // SetDefaultRequestFnAbs
	Result<void> set_get_task_ioprio_fn(std::uint64_t address); // SetGetTaskIoprioFn

private:
	// The command's failure when result is negative; any other result is success.
	Result<void> issue(const Command &command, void *arg);
	// A command whose record is a snap_shot_request carrying only the session id.
	Result<void> issue_for_session(const Command &command, int id);
	Result<std::string> session_string(const Command &command, int id);
	ClientError with_session_error(ClientError error, int id);
	template <class Request, class Element>
	Result<ChangeBatch> fetch_changes(const Command &command, int max);

	Transport &transport_;
};

} // namespace zsv
