// workflows.cpp: snapshot (run COMMAND on a served snapshot), backup (a sparse,
// checksummed image read from the snapshot, or only its changed units with the agent's
// help), verify (an image against its checksum file or a fresh snapshot), mount, agent.
#include "tools/workflows.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/agent.h"
#include "tools/change_agent.h"
#include "tools/checksum_file.h"
#include "tools/client.h"
#include "tools/device_node.h"
#include "tools/device_transport.h"
#include "tools/display.h"
#include "tools/fd.h"
#include "tools/image_copy.h"
#include "tools/image_lock.h"
#include "tools/image_restore.h"
#include "tools/image_update.h"
#include "tools/json_writer.h"
#include "tools/session_process.h"
#include "tools/snapshot_mount.h"
#include "tools/snapshot_preflight.h"

namespace zsv {
namespace {

// Runs the tool's jobs and turns each outcome into an exit code. Jobs that need a snapshot check
// for obstacles first, then hand run_with_snapshot a target and a callback that receives the
// session id and its device node; the callback's work decides the result. A backup asks the agent
// for a cut, copies either the changed units or the whole device, and records checksum and state
// beside the image. Restore works without a snapshot: it hashes the image, writes the device and
// hashes that again. Errors travel as Result values until a job prints them, and with --json a
// failure goes to out as an object too.
int fail(std::ostream &err, const ClientError &error)
{
	err << "zsvctl: " << error.message() << '\n';
	return 1;
}

// The size of an open block device or regular file.
Result<std::uint64_t> size_of(int fd, const std::string &name)
{
	// A block device has st_size 0, so the file size counts only for regular files. Whatever else
	// is opened goes to the ioctl, which answers in bytes and fails for a file that is not a block
	// device.
	struct stat st{};
	if (::fstat(fd, &st) != 0)
		return ClientError{"stat " + name, errno, {}};
	if (S_ISREG(st.st_mode))
		return static_cast<std::uint64_t>(st.st_size);
	std::uint64_t bytes = 0;
	if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0)
		return ClientError{"size " + name, errno, {}};
	return bytes;
}

// An image or device opened read-only with its size known; source reads it while this lives.
struct OpenSource {
	// Owns the descriptor that source reads through by number. Keep the whole struct alive while
	// source is in use; a copy of source alone does not keep the file open.
	Fd fd;
	FdSource source;
};

Result<OpenSource> open_source(const std::string &path)
{
	Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (fd.get() < 0)
		return ClientError{"open " + path, errno, {}};
	Result<std::uint64_t> size = size_of(fd.get(), path);
	if (!size.ok())
		return size.error();
	// source is built before fd is moved. The move hands on ownership but leaves the descriptor
	// number as it was, so source stays valid in the returned struct. On the earlier error returns
	// fd closes the file by itself.
	FdSource source(fd.get(), size.value(), path);
	return OpenSource{std::move(fd), source};
}

// The driver's reason when session id is marked in error; empty while it is sound.
std::string session_failure(int id)
{
	// Opens its own connection to the driver for this one question. If the driver cannot be asked,
	// that is returned as a reason as well, so a session whose condition is unknown counts as
	// failed, not as sound.
	Result<std::unique_ptr<Transport>> transport = open_control_node();
	if (!transport.ok())
		return "the driver cannot be asked: " + transport.error().message();
	Client client(*transport.value());
	Result<std::vector<SessionEntry>> sessions = client.get_session_list2(16);
	if (!sessions.ok())
		return "the driver cannot be asked: " + sessions.error().message();
	for (const SessionEntry &entry : sessions.value()) {
		// Skips other sessions and this one while it has no error mark. A session missing from the
		// list therefore ends at the empty return below, the same answer as for a sound one.
		if (entry.id != id || !entry.error)
			continue;
		// The mark alone is enough to report a failure. If the text cannot be fetched or is empty,
		// a fixed phrase replaces it, because an empty return would mean the session is sound.
		Result<std::string> text = client.get_session_error(id);
		return text.ok() && !text.value().empty() ? text.value() : "marked in error";
	}
	return {};
}

// What stands in the way of a snapshot of device, checked before anything is created;
// empty when nothing the tool can see does.
std::string preflight(const std::string &device)
{
	// The driver comes first: without it no snapshot can be made, whatever the state of the
	// device, and the user gets the command to load it.
	if (!driver_loaded())
		return std::string(kDriverNotLoadedText) + "; load it ('modprobe zsvdriver' or 'insmod zsvdriver.ko') first";
	return snapshot_obstacle(device);
}

using NamedFields = std::vector<std::pair<std::string, std::string>>;

// A failure as one JSON object: its result, the fields that name what was worked on, the error.
void write_failure_json(std::ostream &out, const std::string &message, const NamedFields &fields)
{
	// The fields come between result and error, in the order given, and each value is written as a
	// string. The newline and flush put the complete object out at once.
	JsonWriter writer(out);
	writer.begin_object();
	writer.key("result").value("failed");
	for (const auto &[name, value] : fields)
		writer.key(name).value(value);
	writer.key("error").value(message);
	writer.end_object();
	out << '\n' << std::flush;
}

// A failure said on err, and with --json on out too.
int refuse(std::ostream &out, std::ostream &err, bool json, const std::string &message, const NamedFields &fields)
{
	// The return value is 1 in every case, so callers can return this call directly.
	err << "zsvctl: " << message << '\n';
	if (json)
		write_failure_json(out, message, fields);
	return 1;
}

// The room on the backing file's file system, said beside a snapshot that failed: a full
// store is the usual reason, and the driver's own text does not say so.
std::string backing_store_room(const std::string &cow_file)
{
	struct statvfs store{};
	// The path is made absolute before its parent is taken: a bare "disk.cow" has an empty parent,
	// which statvfs could not look up, while its absolute form gives the current directory.
	const std::string dir = std::filesystem::absolute(cow_file).parent_path().string();
	if (::statvfs(dir.c_str(), &store) != 0)
		return {};
	// f_bavail leaves out blocks reserved for root, and both counts are in units of f_frsize, not
	// f_bsize. For example, 1000 available blocks of 4096 bytes give 4096000 free bytes. The
	// products are doubles since they are only displayed.
	const double free_bytes = static_cast<double>(store.f_bavail) * static_cast<double>(store.f_frsize);
	const double total = static_cast<double>(store.f_blocks) * static_cast<double>(store.f_frsize);
	return "the backing file's file system (" + dir + ") has " + format_bytes(free_bytes) + " free of " +
	       format_bytes(total) + "; when it is full, put --cow FILE on one with room for every block written meanwhile";
}

std::string agent_state_dir(const std::string &given) { return given.empty() ? kDefaultStateDir : given; }

// Without --cow the backing file sits beside the image: "disk.img" gives "disk.img.cow".
// backup_leftovers relies on the same rule to know which backing file is the tool's own.
std::string cow_default(const std::string &cow, const std::string &image)
{
	return cow.empty() ? image + ".cow" : cow;
}

// ---- snapshot ----

int run_command(const std::vector<std::string> &command, int id, const std::string &node, std::ostream &err)
{
	// The child becomes COMMAND and the parent waits for it, passing on one stop request. command
	// must hold at least one word, since the first one is both the program to run and the name
	// used in errors.
	const pid_t child = ::fork();
	if (child < 0)
		return fail(err, ClientError{"fork", errno, {}});
	if (child == 0) {
		// Ignored signals stay ignored across exec, and so does the blocked mask reset below.
		// Without both resets COMMAND could start deaf to Ctrl-C or SIGTERM. The calls for SIGKILL
		// and SIGSTOP just fail, which does no harm.
		for (int sig = 1; sig < NSIG; sig++)
			::signal(sig, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		::sigprocmask(SIG_SETMASK, &none, nullptr);
		::setenv("ZSV_DEVICE", node.c_str(), 1);
		::setenv("ZSV_ID", std::to_string(id).c_str(), 1);
		// The pointers refer to the strings in command, which live until exec replaces the
		// process. execvp does not modify them, hence the const_cast, and it needs the null entry
		// at the end.
		std::vector<char *> argv;
		for (const std::string &arg : command)
			argv.push_back(const_cast<char *>(arg.c_str()));
		argv.push_back(nullptr);
		::execvp(argv[0], argv.data());
		// Reached only when execvp failed. The child then leaves by _exit with 127, the shell's
		// code for a command that could not be found, without running the exit handlers or
		// flushing the buffers it shares with the parent by copy.
		std::fprintf(stderr, "zsvctl snapshot: cannot run %s: %s\n", argv[0], std::strerror(errno));
		::_exit(127);
	}
	int status = 0;
	bool forwarded = false;
	if (job_cancelled()) { // a stop asked for while COMMAND was being started
		::kill(child, SIGTERM);
		forwarded = true;
	}
	// A signal caught by a handler may break the wait with EINTR; the loop then passes on a
	// cancellation and waits again. forwarded limits this to one SIGTERM, and COMMAND may still
	// take its time to clean up, as the wait goes on until it has ended.
	while (::waitpid(child, &status, 0) < 0) {
		if (errno != EINTR)
			return fail(err, ClientError{"wait for " + command[0], errno, {}});
		if (job_cancelled() && !forwarded) {
			::kill(child, SIGTERM);
			forwarded = true;
		}
	}
	// Follows the shell's convention: an exit status is passed through, and death by a signal
	// becomes 128 plus its number, so a COMMAND ended by SIGTERM (15) gives 143.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int snapshot(const SnapshotOptions &options, std::ostream &out, std::ostream &err)
{
	// There is no JSON form of this job, so the obstacle goes to err alone and needs no named
	// fields.
	if (std::string obstacle = preflight(options.device); !obstacle.empty())
		return refuse(out, err, false, obstacle, {});
	// The last two members stay empty: unlike a backup, this job has no agent to drain beforehand
	// and no JSON object to write on failure.
	SnapshotTarget target{options.device, options.cow_file, options.change_tracking, {}, {}};
	return run_with_snapshot(
		target, [&](int id, const std::string &node) { return run_command(options.command, id, node, err); }, err);
}

// ---- backup ----

// Compares image with the snapshot at node, unit by unit, naming the first differing byte.
int compare_image(const std::string &image_path, const std::string &node, const std::string &label, std::ostream &err)
{
	Result<OpenSource> opened_image = open_source(image_path);
	if (!opened_image.ok())
		return fail(err, opened_image.error());
	Result<OpenSource> opened_device = open_source(node);
	if (!opened_device.ok())
		return fail(err, opened_device.error());
	FdSource &image = opened_image.value().source;
	FdSource &device = opened_device.value().source;
	// Sizes must match exactly before any data is read; the loop below relies on it, as it takes
	// its offsets and lengths from the image alone. Two empty sources pass without a read.
	if (image.size() != device.size()) {
		err << "zsvctl: " << image_path << " holds " << image.size() << " bytes, " << label << " " << device.size()
		    << '\n';
		return 1;
	}
	Progress progress(err, ::isatty(STDERR_FILENO) == 1, image.size(), steady_seconds);
	std::vector<std::byte> a(kCopyUnit), b(kCopyUnit);
	for (std::uint64_t offset = 0; offset < image.size();) {
		if (job_cancelled())
			return fail(err, ClientError{"verify", ECANCELED, "interrupted"});
		// The last piece may be short: a source of two and a half units is compared as two full
		// units and one half. The minimum is taken in 64 bits, so a large remainder is not cut off
		// before the comparison.
		const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyUnit, image.size() - offset));
		if (Result<void> r = image.read(offset, std::span(a.data(), len)); !r.ok())
			return fail(err, r.error());
		if (Result<void> r = device.read(offset, std::span(b.data(), len)); !r.ok())
			return fail(err, r.error());
		if (std::memcmp(a.data(), b.data(), len) != 0) {
			std::size_t at = 0;
			// Needs no bound, since memcmp has just found a difference within len. The byte
			// reported counts from the start of the image: offset 4096 with at 10 is named as byte
			// 4106.
			while (a[at] == b[at])
				at++;
			err << "zsvctl: " << image_path << " differs from " << label << " at byte " << offset + at << '\n';
			return 1;
		}
		offset += len;
		progress.advance(offset);
	}
	progress.finish();
	return 0;
}

int copy_full(const BackupOptions &options, int id, FdSource &source, BackupSummary &summary, std::ostream &err)
{
	// The copy goes to a second file in the image's directory, so the previous image stays whole
	// until the rename. That also keeps both names on one file system, which rename requires. Mode
	// 0600 keeps the device's contents from other users.
	const std::string partial = options.image + ".partial";
	Fd image_fd(::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
	if (image_fd.get() < 0)
		return fail(err, ClientError{"create " + partial, errno, {}});
	Progress progress(err, ::isatty(STDERR_FILENO) == 1, source.size(), steady_seconds);
	Result<CopySummary> copied = copy_image(source, image_fd.get(), progress, &job_cancel_flag());
	// A session that failed (its backing file full, say) must not yield an image called good.
	const std::string reason = session_failure(id);
	// Both answers must be good. A copy that read to the end still counts as failed when the
	// session is in error, and then gets EIO as its code, having none of its own.
	if (!copied.ok() || !reason.empty()) {
		::unlink(partial.c_str());
		ClientError error = copied.ok() ? ClientError{"back up " + options.device, EIO, {}} : copied.error();
		if (!reason.empty())
			error.detail += (error.detail.empty() ? "" : "; ") + std::string("the snapshot failed: ") + reason + "; " +
					backing_store_room(cow_default(options.cow_file, options.image));
		err << "zsvctl: " << error.message() << "; no image written\n";
		return 1;
	}
	// The old image's state no longer holds; the new one is written by the caller.
	::unlink(state_path(options.image).c_str());
	// Replaces the old image in one step, so the name leads to either the old file or the complete
	// new one. The checksum follows and the state comes last, from the caller, so state is not
	// saved for an image whose checksum could not be written.
	if (std::rename(partial.c_str(), options.image.c_str()) != 0)
		return fail(err, ClientError{"rename " + partial, errno, {}});
	if (Result<void> sum = write_checksum_file(options.image, copied.value().sha256); !sum.ok())
		return fail(err, sum.error());
	summary.bytes = copied.value().bytes;
	summary.written = copied.value().written;
	summary.sha256 = copied.value().sha256;
	return 0;
}

// Brings the existing image up to date from the units listed in the cut. next, the state the image
// will have afterwards, goes to update_image, and for that reason the caller saves state only
// after a full copy.
int copy_changes(const BackupOptions &options, int id, FdSource &source, const CutReply &cut,
		 const ImageState &next, BackupSummary &summary, std::ostream &err)
{
	Progress progress(err, ::isatty(STDERR_FILENO) == 1, cut.changes.count() * kMapUnit, steady_seconds);
	Result<UpdateSummary> updated = update_image(source, options.image, cut.changes, next, progress, &job_cancel_flag());
	if (!updated.ok()) {
		// Asked after a failed update to find out whether the snapshot was the cause; if so, its
		// reason and the room left for the backing file are added to the update's own error.
		const std::string reason = session_failure(id);
		ClientError error = updated.error();
		if (!reason.empty())
			error.detail += "; the snapshot failed: " + reason + "; " +
					backing_store_room(cow_default(options.cow_file, options.image));
		return fail(err, error);
	}
	summary.changed_units = updated.value().units;
	summary.bytes = updated.value().bytes;
	summary.sha256 = updated.value().sha256;
	return 0;
}

// Why the image cannot be brought up to date from the agent's cut; empty when it can.
std::string incremental_obstacle(const Result<CutReply> &cut, std::uint64_t image_size, std::uint64_t device_size)
{
	// The order matters: a failed cut has no value to look into, so its error is returned before
	// incremental or reason is read.
	if (!cut.ok())
		return cut.error().message();
	if (!cut.value().incremental)
		return "no incremental backup: " + cut.value().reason;
	// The caller passes 0 for a missing image, so with a device that is not empty this test also
	// rules out updating an image that does not exist.
	if (image_size != device_size)
		return "the image is not the device's size";
	return {};
}

// Runs while the snapshot serves. Recovery comes first, so that the size and state read afterwards
// describe the image as recovery left it. Then the agent's cut decides between copy_changes and
// copy_full, and a requested comparison comes last.
int copy_backup(const BackupOptions &options, int id, const std::string &node, BackupSummary &summary,
		std::ostream &err)
{
	if (Result<std::string> recovered = recover_image(options.image); !recovered.ok())
		return fail(err, recovered.error());
	else if (!recovered.value().empty())
		err << "zsvctl: " << options.image << ": " << recovered.value() << '\n';
	struct stat origin{};
	if (::stat(options.device.c_str(), &origin) != 0)
		return fail(err, ClientError{"stat " + options.device, errno, {}});
	// st_rdev is the number of the device itself; st_dev would name the file system holding its
	// node. The key is taken from the origin, not the snapshot's node, as it has to match the one
	// saved by an earlier backup.
	const std::string device = device_key(major(origin.st_rdev), minor(origin.st_rdev));
	Result<OpenSource> opened = open_source(node);
	if (!opened.ok())
		return fail(err, opened.error());
	FdSource &source = opened.value().source;

	// The image's last backup, as far as it can be trusted: its state, its checksum file.
	CutRequest request{device, {}, 0};
	struct stat image{};
	// An image counts only together with its checksum file. If either is missing, the request
	// keeps its empty instance and epoch 0, and the size passed on below is 0.
	const bool have_image = ::stat(options.image.c_str(), &image) == 0 &&
				::access(checksum_path(options.image).c_str(), F_OK) == 0;
	if (Result<ImageState> state = read_image_state(options.image); state.ok() && have_image &&
										 state.value().device == device)
		request = {device, state.value().instance, state.value().epoch};
	// With the snapshot serving, the agent closes the window of changes.
	Result<CutReply> cut = request_cut(agent_state_dir(options.state_dir), request);

	int code;
	const std::string obstacle =
		incremental_obstacle(cut, have_image ? static_cast<std::uint64_t>(image.st_size) : 0, source.size());
	// Three ways on: update the image, stop with code 1 under --no-fallback, or copy everything.
	// The obstacle is worked out for a plain full backup too, but it matters only when an
	// incremental one was asked for.
	if (options.incremental && obstacle.empty()) {
		summary.incremental = true;
		code = copy_changes(options, id, source, cut.value(), {device, cut.value().instance, cut.value().epoch},
				    summary, err);
	} else if (options.incremental && options.no_fallback) {
		summary.fallback_reason = obstacle;
		err << "zsvctl: " << obstacle << "; no backup taken (--no-fallback)\n";
		code = 1;
	} else {
		if (options.incremental) {
			summary.fallback_reason = obstacle;
			err << "zsvctl: " << obstacle << "; taking a full backup\n";
		}
		code = copy_full(options, id, source, summary, err);
		// The cut is requested even for a full backup because its instance and epoch are the
		// starting point for the next incremental one. Without an agent no state is saved and the
		// backup still succeeds; a state that cannot be written turns it into a failure.
		if (code == 0 && cut.ok())
			if (Result<void> saved = write_image_state(options.image, {device, cut.value().instance, cut.value().epoch});
			    !saved.ok())
				code = fail(err, saved.error());
	}
	// Compares with the snapshot, not the live device, which may have been written to since. A
	// mismatch makes the whole backup fail, although the image is already in place.
	if (code == 0 && options.verify) {
		code = compare_image(options.image, node, "the snapshot it was taken from", err);
		summary.verified = code == 0;
	}
	return code;
}

// In the job process, whose output the caller cannot see otherwise: the summary of its work.
int backup_job(const BackupOptions &options, int id, const std::string &node, std::ostream &out, std::ostream &err)
{
	// copy_backup fills this in as it goes, so after a failure it still holds what was learnt,
	// such as the fallback reason. It is written either way; write_backup_summary decides what a
	// failed one shows.
	BackupSummary summary;
	summary.snapshot_id = id;
	const int code = copy_backup(options, id, node, summary, err);
	summary.ok = code == 0;
	write_backup_summary(options, summary, out);
	return code;
}

// The files a backup to image names itself, which one that was interrupted may leave.
std::vector<std::string> backup_leftovers(const BackupOptions &options)
{
	// For "disk.img" these are "disk.img.partial" and, unless --cow was given, "disk.img.cow". A
	// backing file the user named is left off the list, so it is not deleted on their behalf.
	std::vector<std::string> paths{options.image + ".partial"};
	if (options.cow_file.empty())
		paths.push_back(cow_default(options.cow_file, options.image));
	return paths;
}

int backup(const BackupOptions &options, std::ostream &out, std::ostream &err)
{
	const NamedFields named{{"device", options.device}, {"image", options.image}};
	const std::string cow_file = cow_default(options.cow_file, options.image);
	if (std::string obstacle = preflight(options.device); !obstacle.empty())
		return refuse(out, err, options.json, obstacle, named);
	// Only a warning: the backup works, but its own writes to the device use up room in the
	// backing file.
	if (lies_on(options.image, options.device))
		err << "zsvctl: warning: " << options.image << " lies on " << options.device
		    << ", the device it is an image of: each block the copy writes there is copied into the backing file "
		       "too; put images on another device\n";
	// Held until the session process and the job have ended: they inherit it.
	Result<ImageLock> lock = ImageLock::take(options.image);
	if (!lock.ok())
		return refuse(out, err, options.json, lock.error().message(), named);
	// Must come after the lock is taken. Another backup to the same image may be running, and the
	// files found here could be the ones it is using.
	for (const std::string &path : lock.value().remove_leftovers(backup_leftovers(options)))
		err << "zsvctl: removed " << path << ", left by a backup that was interrupted\n";
	// Change tracking starts with the first full backup, so later writes are recorded.
	SnapshotTarget target{options.device, cow_file, true,
			      [&options] {
				      // Without an agent there is nothing to drain; the job says so if it matters.
				      Result<void> drained = request_drain(agent_state_dir(options.state_dir));
				      (void)drained;
			      },
			      [&](const std::string &message) {
				      // Lets a failure reported through the target reach the --json reader with
				      // the same device and image fields that refuse writes.
				      if (options.json)
					      write_failure_json(out, message, named);
			      }};
	return run_with_snapshot(
		target, [&](int id, const std::string &node) { return backup_job(options, id, node, out, err); }, err);
}

// ---- verify ----

int verify_checksum(const std::string &image, VerifySummary &summary, std::ostream &err)
{
	// The recorded sum is read first, so an image without one fails before the long read.
	// summary.sha256 is filled in only on a match, which keeps a wrong sum out of the summary.
	Result<std::string> recorded = read_checksum_file(image);
	if (!recorded.ok())
		return fail(err, recorded.error());
	Result<OpenSource> opened = open_source(image);
	if (!opened.ok())
		return fail(err, opened.error());
	FdSource &source = opened.value().source;
	Progress progress(err, ::isatty(STDERR_FILENO) == 1, source.size(), steady_seconds);
	Result<std::string> actual = file_sha256(source, progress);
	if (!actual.ok())
		return fail(err, actual.error());
	if (actual.value() != recorded.value()) {
		err << "zsvctl: " << image << " does not match " << checksum_path(image) << " (sha256 " << actual.value()
		    << ", recorded " << recorded.value() << ")\n";
		return 1;
	}
	summary.sha256 = actual.value();
	return 0;
}

int verify(const VerifyOptions &options, std::ostream &out, std::ostream &err)
{
	// With nothing to compare against, the checksum file decides, and neither the driver nor the
	// image lock is needed. The other mode takes a fresh snapshot of the device and compares byte
	// by byte.
	if (options.against.empty()) {
		VerifySummary summary{false, checksum_path(options.image), {}};
		summary.ok = verify_checksum(options.image, summary, err) == 0;
		write_verify_summary(options, summary, out);
		return summary.ok ? 0 : 1;
	}
	const NamedFields named{{"image", options.image}, {"against", options.against}};
	const std::string cow_file = cow_default(options.cow_file, options.image);
	if (std::string obstacle = preflight(options.against); !obstacle.empty())
		return refuse(out, err, options.json, obstacle, named);
	// The same lock a backup to this image takes, held until run_with_snapshot returns, so that
	// the two do not work on the image and its default backing file together.
	Result<ImageLock> lock = ImageLock::take(options.image);
	if (!lock.ok())
		return refuse(out, err, options.json, lock.error().message(), named);
	// Change tracking is off, unlike in backup: this snapshot is only read for the comparison and
	// starts no series of incremental backups.
	SnapshotTarget target{options.against, cow_file, false, {}, [&](const std::string &message) {
				      if (options.json)
					      write_failure_json(out, message, named);
			      }};
	return run_with_snapshot(
		target,
		[&](int, const std::string &node) {
			// sha256 stays empty in this mode, and write_verify_summary takes that as the sign to
			// name what the image was equal to.
			VerifySummary summary{false, "a snapshot of " + options.against, {}};
			summary.ok = compare_image(options.image, node, summary.against, err) == 0;
			write_verify_summary(options, summary, out);
			return summary.ok ? 0 : 1;
		},
		err);
}

// ---- restore ----

std::atomic<bool> restore_stop{false};
// Holds the number of the signal that stopped the restore, for the exit code; 0 until one arrives.
// sig_atomic_t because a handler writes it.
volatile sig_atomic_t restore_signal = 0;
void on_restore_signal(int sig)
{
	// Stored before the flag, so that code which sees restore_stop set also finds the number.
	restore_signal = sig;
	restore_stop.store(true);
}

// Opens device for the restore: a block device nothing else uses. The exclusive open fails
// while it is mounted or held (device-mapper, md, swap, another exclusive opener), so a
// device in use is never written.
Result<int> open_restore_target(const std::string &device)
{
	// Returns a plain descriptor, which the caller must own and close. It has to stay open through
	// writing and reading back, since the exclusive claim on the device ends with it.
	struct stat st{};
	if (::stat(device.c_str(), &st) != 0)
		return ClientError{"restore to " + device, errno, {}};
	if (!S_ISBLK(st.st_mode))
		return ClientError{"restore to " + device, ENOTBLK, "it is not a block device; give the disk or partition "
								    "to restore to"};
	// On a block device Linux takes O_EXCL without O_CREAT as a claim for exclusive use and
	// answers EBUSY if another holder has one. That case gets its own advice; other errors are
	// passed on with their code.
	const int fd = ::open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
	if (fd < 0 && errno == EBUSY)
		return ClientError{"restore to " + device, EBUSY,
				   "it is in use (mounted, or held by device-mapper, md, swap or another program); unmount "
				   "it or stop what uses it first"};
	if (fd < 0)
		return ClientError{"open " + device, errno, {}};
	return fd;
}

// Checks everything that can be checked before the first write: the image against its recorded
// sum, then the device's kind, use and size. After writing, the device is hashed and must give the
// same sum before success is reported.
int restore(const RestoreOptions &options, std::ostream &out, std::ostream &err)
{
	const NamedFields named{{"image", options.image}, {"device", options.device}};
	auto refused = [&](const std::string &message) { return refuse(out, err, options.json, message, named); };
	const bool terminal = ::isatty(STDERR_FILENO) == 1;
	// The image first: a damaged one is not written anywhere.
	Result<std::string> recorded = read_checksum_file(options.image);
	if (!recorded.ok())
		return refused(recorded.error().message() + "; without it the image cannot be checked, so it is not restored");
	Result<OpenSource> opened = open_source(options.image);
	if (!opened.ok())
		return refused(opened.error().message());
	FdSource &image = opened.value().source;
	// The whole image is read here and again for the copy. The extra pass is what allows a damaged
	// image to be refused while the device is still untouched.
	Progress checking(err, terminal, image.size(), steady_seconds);
	Result<std::string> actual = file_sha256(image, checking);
	if (!actual.ok())
		return refused(actual.error().message());
	if (actual.value() != recorded.value())
		return refused(options.image + " does not match " + checksum_path(options.image) + " (sha256 " + actual.value() +
			       ", recorded " + recorded.value() + "): it is damaged; nothing was written to " + options.device);
	Result<int> target = open_restore_target(options.device);
	if (!target.ok())
		return refused(target.error().message());
	Fd target_fd(target.value());
	Result<std::uint64_t> device_size = size_of(target_fd.get(), options.device);
	if (!device_size.ok())
		return refused(device_size.error().message());
	// A larger device is accepted and its tail left alone; only a smaller one is refused, because
	// the image would not fit.
	if (device_size.value() < image.size())
		return refused("cannot restore to " + options.device + ": it holds " + std::to_string(device_size.value()) +
			       " bytes, the image " + std::to_string(image.size()) + "; restore to a device at least as large");

	// Installed only now, as the writes begin. Before this point a signal keeps the effect it had,
	// and ending there leaves the device as it was; from here on it sets restore_stop, which
	// restore_image and the read-back hash are given.
	struct sigaction action{};
	action.sa_handler = on_restore_signal;
	sigemptyset(&action.sa_mask);
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		::sigaction(sig, &action, nullptr);
	Progress writing(err, terminal, image.size(), steady_seconds);
	Result<RestoreSummary> restored = restore_image(image, target_fd.get(), options.device, writing, &restore_stop);
	if (!restored.ok()) {
		// The return value is dropped on purpose: refused supplies the messages, and the next line
		// picks the code. A restore stopped by SIGINT (2) returns 130, any other failure 1.
		refused(restored.error().message() + "; " + options.device + " holds a partial restore: restore it again");
		return restore_stop.load() ? 128 + restore_signal : 1;
	}
	// Read back from the device, not from the page cache the writes went through.
	(void)::ioctl(target_fd.get(), BLKFLSBUF, 0);
	// Sized by the image, not the device. With an image of 10 GiB on a disk of 12 GiB only the
	// first 10 GiB are hashed; including the rest would give a sum that cannot match.
	FdSource written(target_fd.get(), image.size(), options.device);
	Progress verifying(err, terminal, image.size(), steady_seconds);
	Result<std::string> readback = file_sha256(written, verifying, &restore_stop);
	if (!readback.ok())
		return refused(readback.error().message());
	if (readback.value() != recorded.value())
		return refused(options.device + " does not read back as " + options.image + " (sha256 " + readback.value() +
			       "): the device lost writes; check it ('dmesg') before using it");
	const RestoreSummary &summary = restored.value();
	if (options.json) {
		JsonWriter json(out);
		json.begin_object();
		json.key("result").value("ok");
		json.key("image").value(options.image);
		json.key("device").value(options.device);
		json.key("bytes").value(summary.bytes);
		json.key("written").value(summary.written);
		json.key("zeroed").value(summary.zeroed);
		json.key("deallocated").value(summary.deallocated);
		json.key("sha256").value(recorded.value());
		json.key("verified").value(true);
		json.end_object();
		out << '\n';
	} else {
		out << "restored " << options.image << " to " << options.device << ": " << summary.bytes << " bytes, "
		    << summary.written << " written, " << summary.zeroed << " zeroed (" << summary.deallocated
		    << " of them deallocated); read back equal to sha256 " << recorded.value() << '\n';
		// For an image of 1000 bytes on a device of 1500, the user is told that 500 bytes still
		// hold their old contents.
		if (device_size.value() > image.size())
			out << options.device << ": the " << device_size.value() - image.size()
			    << " bytes past the image were left as they were\n";
	}
	return 0;
}

// ---- mount ----

int mount(const MountOptions &options, std::ostream &out, std::ostream &err)
{
	// Only the driver is checked, not the full preflight, because this mounts a snapshot that is
	// already running and creates none.
	if (!driver_loaded())
		return refuse(out, err, false, std::string(kDriverNotLoadedText) + "; there is no snapshot to mount", {});
	const std::string node = snapshot_node_path(options.id);
	// The session id serves as the minor number under the driver's major, which ties the node to
	// that one session. The node has to exist before it can be mounted.
	if (Result<void> made = ensure_block_node(node, ZSV_CLONE_MAJOR, options.id); !made.ok())
		return fail(err, made.error());
	if (Result<void> mounted = mount_snapshot(node, options.dir); !mounted.ok())
		return fail(err, mounted.error());
	out << node << " mounted on " << options.dir << '\n';
	return 0;
}

// ---- agent ----

std::atomic<bool> agent_stop{false};
// Only sets a flag, as little else is allowed in a signal handler; run_agent is given the flag to
// watch.
void on_agent_signal(int) { agent_stop.store(true); }

int agent(const AgentOptions &options, std::ostream &out, std::ostream &err)
{
	const std::string dir = agent_state_dir(options.state_dir);
	// Status is a question to an agent already running on the same state directory. It returns
	// before the control node is opened or any signal handler is changed.
	if (options.status) {
		Result<std::string> status = request_status(dir);
		if (!status.ok())
			return fail(err, status.error());
		out << status.value() << '\n';
		return 0;
	}
	Result<std::unique_ptr<Transport>> transport = open_control_node();
	if (!transport.ok())
		return fail(err, transport.error());
	// Handlers are in place before the agent starts, so a stop request sets the flag instead of
	// killing the process midway. SIGPIPE is ignored below: a write to a peer that has hung up
	// then fails with EPIPE and does not end the agent.
	struct sigaction action{};
	action.sa_handler = on_agent_signal;
	sigemptyset(&action.sa_mask);
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		::sigaction(sig, &action, nullptr);
	::signal(SIGPIPE, SIG_IGN);
	out << "zsvctl agent: tracking changes, state in " << dir << ", socket " << agent_socket_path(dir) << '\n'
	    << std::flush;
	return run_agent(dir, *transport.value(), err, agent_stop);
}

} // namespace

// A failed backup prints nothing as text, but in JSON it still yields an object with result
// "failed". The sizes and the sum are left out there, as they would describe no finished image.
void write_backup_summary(const BackupOptions &options, const BackupSummary &summary, std::ostream &out)
{
	if (!options.json) {
		// A failure was said on stderr already.
		if (!summary.ok)
			return;
		out << (summary.incremental ? "incremental" : "full") << " backup of " << options.device << " (snapshot zsv"
		    << summary.snapshot_id << "): " << options.image << ", ";
		if (summary.incremental)
			out << summary.changed_units << " changed units of " << kMapUnit << " bytes, " << summary.bytes
			    << " bytes copied";
		else
			out << summary.bytes << " bytes, " << summary.written << " written";
		out << ", sha256 " << summary.sha256 << '\n';
		if (summary.verified)
			out << options.image << ": OK (equal to the snapshot it was taken from)\n";
		return;
	}
	JsonWriter json(out);
	json.begin_object();
	json.key("result").value(summary.ok ? "ok" : "failed");
	json.key("kind").value(summary.incremental ? "incremental" : "full");
	json.key("device").value(options.device);
	json.key("snapshot").value("zsv" + std::to_string(summary.snapshot_id));
	json.key("image").value(options.image);
	if (summary.ok) {
		json.key("bytes").value(summary.bytes);
		// The two kinds report different figures: an incremental run counts changed units and
		// gives the unit's size so a reader can convert them, a full one gives the bytes written.
		if (summary.incremental) {
			json.key("changed_units").value(summary.changed_units);
			json.key("unit_bytes").value(std::uint64_t{kMapUnit});
		} else {
			json.key("written").value(summary.written);
		}
		json.key("sha256").value(summary.sha256);
	}
	// Present in each JSON summary; it stays empty unless an incremental backup was asked for and
	// could not be made.
	json.key("fallback_reason").value(summary.fallback_reason);
	if (options.verify)
		json.key("verified").value(summary.verified);
	json.end_object();
	out << '\n';
}

// Serves both modes of verify and tells them apart by sha256: filled in, the image matched its
// checksum file; empty, it was compared with a snapshot.
void write_verify_summary(const VerifyOptions &options, const VerifySummary &summary, std::ostream &out)
{
	if (!options.json) {
		// A mismatch or failure was said on stderr already.
		if (!summary.ok)
			return;
		out << options.image << ": OK (";
		if (summary.sha256.empty())
			out << "equal to " << summary.against << ")\n";
		else
			out << "sha256 " << summary.sha256 << ")\n";
		return;
	}
	JsonWriter json(out);
	json.begin_object();
	json.key("result").value(summary.ok ? "ok" : "failed");
	json.key("image").value(options.image);
	json.key("against").value(summary.against);
	if (summary.ok && !summary.sha256.empty())
		json.key("sha256").value(summary.sha256);
	json.end_object();
	out << '\n';
}

// The entries are matched to the members of Workflows by position, so their order has to follow
// its declaration. This is how callers reach the jobs, which are local to this unit.
Workflows system_workflows() { return {snapshot, backup, verify, mount, agent, restore}; }

} // namespace zsv
