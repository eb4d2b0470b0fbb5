// client.cpp: packing and unpacking of the control records, one call per command.
#include "tools/client/client.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zsv {
namespace {

constexpr int kListV1Entries = 16; // GetZVList always exchanges this many entries

// The transport hands back errors as negative numbers, so -16 becomes error 16 here. Call it only
// with a negative result.
ClientError failure(const Command &command, long result)
{
	return ClientError{std::string(command.name), static_cast<int>(-result), {}};
}

// Copies text into a fixed NUL-terminated field, refusing what would not fit whole:
// a path cut short would name another file.
template <std::size_t N>
Result<void> put_field(const Command &command, std::string_view field, char (&dst)[N], std::string_view text)
{
	// One byte is kept for the terminator: a 256-byte field takes 255 bytes of text and refuses
	// 256.
	if (text.size() > N - 1)
		return ClientError{std::string(command.name), ENAMETOOLONG,
				   std::string(field) + " is longer than " + std::to_string(N - 1) + " bytes"};
	// Text with a NUL inside would pass the length check, yet read as a C string it would end
	// early and name another file.
	if (text.find('\0') != std::string_view::npos)
		return ClientError{std::string(command.name), EINVAL, std::string(field) + " holds a NUL byte"};
	std::memcpy(dst, text.data(), text.size());
	dst[text.size()] = '\0';
	return {};
}

// A fixed field as text, never reading past the field when the driver left no NUL.
template <std::size_t N> std::string get_field(const char (&src)[N])
{
	return std::string(src, strnlen(src, N));
}

// The initializers are positional, so their order must follow the members of SessionEntry. The raw
// error number is reduced to a flag.
SessionEntry entry_of(const session_list &raw)
{
	return SessionEntry{raw.id,
			    raw.time,
			    raw.block_size,
			    Interval{raw.sec_get_freez, raw.nsec_get_freez},
			    Interval{raw.sec_froze, raw.nsec_froze},
			    raw.mode,
			    raw.error != 0};
}

// The filled entries: the driver leaves the rest as sent, zeroed, and 0 is never an id.
std::vector<SessionEntry> filled_entries(std::span<const session_list> raw)
{
	std::vector<SessionEntry> entries;
	// Empty entries are skipped one by one rather than ending the scan, so a gap in the array does
	// not hide later sessions.
	for (const session_list &item : raw)
		if (item.id != 0)
			entries.push_back(entry_of(item));
	return entries;
}

// One overload per driver record layout. fetch_changes picks between them by its Element type, and
// both widen into the same ChangeRecord.
ChangeRecord record_of(const change_record_usr &raw)
{
	return ChangeRecord{raw.major, raw.minor, raw.start_sector, raw.num_sectors};
}

ChangeRecord record_of(const change_record_usr_v2 &raw)
{
	return ChangeRecord{raw.major, raw.minor, raw.start_sector, raw.num_sectors};
}

ClientError negative_size(const Command &command, std::string_view what, int value)
{
	return ClientError{std::string(command.name), EINVAL, std::string(what) + " " + std::to_string(value) + " is negative"};
}

} // namespace

std::string VersionInfo::text() const
{
	return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(maint) + " build " +
	       std::to_string(build);
}

Result<void> Client::issue(const Command &command, void *arg)
{
	// A positive result is dropped here. Commands whose positive result means something,
	// run_io_thread and fetch_changes, call the transport themselves.
	long result = transport_.ioctl(command.code, arg);
	if (result < 0)
		return failure(command, result);
	return {};
}

// Asks the driver a second question to explain a failure that has already happened. If that query
// fails, or has nothing to tell, the first error goes back unchanged, so its error number is never
// replaced by the query's.
ClientError Client::with_session_error(ClientError error, int id)
{
	Result<std::string> text = get_session_error(id);
	if (text.ok() && !text.value().empty() && text.value() != kNoSuchSessionText)
		error.detail = "session " + std::to_string(id) + ": " + text.value();
	return error;
}

Result<void> Client::issue_for_session(const Command &command, int id)
{
	// Value-initialization zeroes the record, so the fields this command leaves unset reach the
	// driver as zeros and not as stack contents.
	snap_shot_request request{};
	request.id = id;
	Result<void> done = issue(command, &request);
	if (!done.ok())
		return with_session_error(done.error(), id);
	return done;
}

Result<void> Client::start_v1()
{
	snap_shot_request request{};
	return issue(kStartZV, &request);
}

Result<StartReply> Client::start(const StartRequest &in)
{
	snap_shot_request request{};
	request.major = in.major;
	request.minor = in.minor;
	request.mode = in.mode;
	request.bfree = in.bfree;
	// -1 tells a reply that carries the count from a record the driver never copied back.
	request.active_sessions = -1;
	// All four copies run while the list is built, then the first failure in this order is
	// returned. The driver has not been called by then, so a name that is too long starts no
	// session.
	for (const Result<void> &put : {put_field(kStartZV2, "device_name", request.device_name, in.device_name),
				 put_field(kStartZV2, "device_path", request.device_path, in.device_path),
				 put_field(kStartZV2, "backing_file", request.backing_file, in.backing_file),
				 put_field(kStartZV2, "backing_dev", request.backing_dev, in.backing_dev)})
		if (!put.ok())
			return put.error();

	// The same record carries the request in and the reply out, and its fields are read after a
	// failure as well as after success.
	Result<void> done = issue(kStartZV2, &request);
	if (!done.ok()) {
		ClientError error = done.error();
		if (request.id == -2)
			error.detail = "backing file " + in.backing_file + " is in use by another active session";
		// With id -2 and a count of 3 the detail reads "backing file X is in use by another active
		// session; 3 active sessions"; with another id it is just "3 active sessions". A count
		// still at -1 adds nothing.
		if (request.active_sessions >= 0)
			error.detail += (error.detail.empty() ? "" : "; ") + std::to_string(request.active_sessions) +
					" active sessions";
		return error;
	}
	// The mode comes from the record and not from in.mode, because the driver adds its own bit to
	// it.
	return StartReply{request.id,
			  request.mode,
			  request.active_sessions,
			  request.time,
			  Interval{request.sec_get_freez, request.nsec_get_freez},
			  Interval{request.sec_froze, request.nsec_froze}};
}

Result<StopReply> Client::stop(int id)
{
	snap_shot_request request{};
	request.id = id;
	Result<void> done = issue(kStopZV, &request);
	if (!done.ok())
		return with_session_error(done.error(), id);
	return StopReply{get_field(request.backing_file), request.active_sessions};
}

// Inside the class this method's name hides the driver's record of the same name, hence the
// leading :: on the type.
Result<void> Client::set_cow_file(int id, int fd, std::string_view backing_file)
{
	::set_cow_file request{};
	request.id = id;
	request.fd = fd;
	Result<void> put = put_field(kSetCowFile, "backing_file", request.backing_file, backing_file);
	if (!put.ok())
		return put;
	return issue(kSetCowFile, &request);
}

Result<void> Client::run_io_thread(const ThreadLoan &loan)
{
	// The record holds the size as an int. Without this check a 3 GiB buffer would arrive as
	// -1073741824.
	if (loan.buffer.size() > static_cast<std::size_t>(INT_MAX))
		return ClientError{std::string(kRunIOThread.name), EINVAL,
				   "a staging buffer of " + std::to_string(loan.buffer.size()) + " bytes is too large"};
	q9_thread_info info{};
	info.id = loan.thread_id;
	info.session_id = loan.session_id;
	info.file_fd = loan.file_fd;
	info.buffer_size = static_cast<int>(loan.buffer.size());
	// The address crosses as a plain integer and the span owns nothing, so the caller must keep
	// the buffer alive until this blocking call returns.
	info.user_addr = reinterpret_cast<unsigned long>(loan.buffer.data());
	// Calls the transport directly because issue() would turn the answer 1 into success.
	long result = transport_.ioctl(kRunIOThread.code, &info);
	if (result < 0)
		return with_session_error(failure(kRunIOThread, result), loan.session_id);
	// The driver answers 1 when it could not read the loan, 0 after serving.
	if (result != 0)
		return ClientError{std::string(kRunIOThread.name), EFAULT, "the driver could not read the thread loan"};
	return {};
}

Result<void> Client::thread_wait_timeout(int id)
{
	return issue_for_session(kThreadWaitTimeout, id);
}

Result<void> Client::no_thread_shutdown(int id)
{
	return issue_for_session(kNoThreadShutdown, id);
}

Result<void> Client::list_locks()
{
	return issue(kListLokcs, nullptr);
}

Result<VersionInfo> Client::get_version()
{
	version_info raw{};
	Result<void> done = issue(kGetVersion, &raw);
	if (!done.ok())
		return done.error();
	return VersionInfo{raw.major, raw.minor, raw.maint, raw.build};
}

Result<int> Client::get_session_count()
{
	int count = 0;
	Result<void> done = issue(kGetZVListCount, &count);
	if (!done.ok())
		return done.error();
	return count;
}

Result<std::vector<SessionEntry>> Client::get_session_list()
{
	// This command carries no size, so the array must have room for the full fixed count whatever
	// number of sessions exists.
	std::vector<session_list> raw(kListV1Entries);
	Result<void> done = issue(kGetZVList, raw.data());
	if (!done.ok())
		return done.error();
	return filled_entries(raw);
}

Result<std::vector<SessionEntry>> Client::get_session_list2(int capacity)
{
	// Checked before the cast below, which would turn -1 into an enormous element count.
	if (capacity < 0)
		return negative_size(kGetZVList2, "capacity", capacity);
	std::vector<session_list> raw(static_cast<std::size_t>(capacity));
	session_list_request request{};
	request.size = capacity;
	request.sl = raw.data();
	Result<void> done = issue(kGetZVList2, &request);
	if (!done.ok())
		return done.error();
	return filled_entries(raw);
}

Result<int> Client::get_session_id(int major, int minor)
{
	snap_shot_request request{};
	request.major = major;
	request.minor = minor;
	Result<void> done = issue(kGetZVDev, &request);
	if (!done.ok())
		return done.error();
	return request.id;
}

// Failures go back bare, without with_session_error: that function gets its text through here, and
// a failing query would otherwise call itself again without end.
Result<std::string> Client::session_string(const Command &command, int id)
{
	get_string request{};
	request.id = id;
	Result<void> done = issue(command, &request);
	if (!done.ok())
		return done.error();
	return get_field(request.string);
}

Result<std::string> Client::get_device_path(int id)
{
	return session_string(kGetDevPath, id);
}

Result<std::string> Client::get_backing_file(int id)
{
	return session_string(kGetBackingFile, id);
}

Result<std::string> Client::get_session_error(int id)
{
	return session_string(kGetSessionError, id);
}

// Request and Element must be a matching pair, since the request's cru pointer takes the address
// of the Element array.
template <class Request, class Element>
Result<ChangeBatch> Client::fetch_changes(const Command &command, int max)
{
	if (max < 0)
		return negative_size(command, "max", max);
	std::vector<Element> raw(static_cast<std::size_t>(max));
	Request request{};
	request.size = max;
	request.cru = raw.data();
	// A result that is not negative is the number of records filled in. With max 8 and a result of
	// 3, the first three are converted and the five zeroed ones are dropped.
	long taken = transport_.ioctl(command.code, &request);
	if (taken < 0)
		return failure(command, taken);
	// The count bounds the iterator range below, so a larger one would read past the end of raw.
	if (taken > max)
		return ClientError{std::string(command.name), EPROTO,
				   "the driver reported " + std::to_string(taken) + " records for room of " + std::to_string(max)};
	ChangeBatch batch{request.tracking != 0, request.inqueue, {}};
	batch.records.reserve(static_cast<std::size_t>(taken));
	std::transform(raw.begin(), raw.begin() + taken, std::back_inserter(batch.records),
		       [](const Element &item) { return record_of(item); });
	return batch;
}

Result<ChangeBatch> Client::get_changed_records(int max)
{
	return fetch_changes<change_recrod_request, change_record_usr>(kGetChangedRecords, max);
}

Result<ChangeBatch> Client::get_changed_records_v2(int max)
{
	return fetch_changes<change_recrod_request_v2, change_record_usr_v2>(kGetChangedRecordsV2, max);
}

Result<void> Client::unblock_change_records()
{
	return issue(kUnblockChangeRecords, nullptr);
}

Result<void> Client::error_cts()
{
	return issue(kErrorCTS, nullptr);
}

Result<void> Client::unload()
{
	return issue(kUnload, nullptr);
}

Result<void> Client::set_default_request_fn(std::uint64_t address)
{
	// The command takes a pointer to the number, not the number itself, so the address is first
	// put in a local of the driver's type.
	unsigned long raw = address;
	return issue(kSetDefaultRequestFnAbs, &raw);
}

Result<void> Client::set_get_task_ioprio_fn(std::uint64_t address)
{
	unsigned long raw = address;
	return issue(kSetGetTaskIoprioFn, &raw);
}

} // namespace zsv
