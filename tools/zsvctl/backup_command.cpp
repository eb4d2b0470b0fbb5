// backup_command.cpp: zsvctl backup: a sparse, checksummed image read from the snapshot, or
// only its changed units with the agent's help, under a lock on the image.
#include "tools/zsvctl/subcommands.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "tools/zsvctl/agent.h"
#include "tools/zsvctl/backup_summary.h"
#include "tools/zsvctl/change_agent.h"
#include "tools/zsvctl/checksum_file.h"
#include "tools/zsvctl/command_failure.h"
#include "tools/zsvctl/device_names.h"
#include "tools/zsvctl/fd.h"
#include "tools/zsvctl/image_compare.h"
#include "tools/zsvctl/image_copy.h"
#include "tools/zsvctl/image_lock.h"
#include "tools/zsvctl/image_update.h"
#include "tools/zsvctl/image_versions.h"
#include "tools/zsvctl/open_source.h"
#include "tools/zsvctl/session_process.h"
#include "tools/zsvctl/snapshot_diagnosis.h"
#include "tools/zsvctl/snapshot_preflight.h"

namespace zsv {
namespace {

// With --keep: the image as it is before this backup changes it, set aside until the backup
// succeeded; the checksum it has now.
Result<std::string> set_aside_for_keep(const BackupOptions &options)
{
	if (options.keep == 0)
		return std::string();
	Result<std::string> sha256 = read_checksum_file(options.image);
	if (Result<void> aside = set_aside(options.image); !aside.ok())
		return aside.error();
	return sha256.ok() ? sha256.value() : std::string();
}

// Once the backup succeeded: the copy set aside becomes IMAGE.1, said on err.
int keep_version(const BackupOptions &options, const std::string &sha256, std::ostream &err)
{
	if (options.keep == 0)
		return 0;
	Result<bool> kept = keep_set_aside(options.image, options.keep, sha256);
	if (!kept.ok())
		return fail(err, kept.error());
	if (kept.value())
		err << "zsvctl: kept the image before this backup as " << version_path(options.image, 1)
		    << ", sharing the blocks this backup left unchanged (at most " << options.keep << " kept)\n";
	return 0;
}

// id is the session whose snapshot source reads; 0 when source is the device itself.
int copy_full(const BackupOptions &options, int id, FdSource &source, BackupSummary &summary, std::ostream &err)
{
	const std::string partial = options.image + ".partial";
	Fd image_fd(::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
	if (image_fd.get() < 0)
		return fail(err, ClientError{"create " + partial, errno, {}});
	Progress progress(err, ::isatty(STDERR_FILENO) == 1, source.size(), steady_seconds);
	Result<CopySummary> copied = copy_image(source, image_fd.get(), progress, &job_cancel_flag());
	// A session that failed (its backing file full, say) must not yield an image called good.
	const std::string reason = id > 0 ? session_failure(id) : std::string();
	if (!copied.ok() || !reason.empty()) {
		::unlink(partial.c_str());
		ClientError error = copied.ok() ? ClientError{"back up " + options.device, EIO, {}} : copied.error();
		if (!reason.empty())
			error.detail += (error.detail.empty() ? "" : "; ") + std::string("the snapshot failed: ") + reason + "; " +
					backing_store_room(cow_default(options.cow_file, options.image));
		err << "zsvctl: " << error.message() << "; no image written\n";
		return 1;
	}
	Result<std::string> kept_sha256 = set_aside_for_keep(options);
	if (!kept_sha256.ok()) {
		::unlink(partial.c_str());
		return fail(err, kept_sha256.error());
	}
	// The old image's state no longer holds; the new one is written by the caller.
	::unlink(state_path(options.image).c_str());
	if (std::rename(partial.c_str(), options.image.c_str()) != 0)
		return fail(err, ClientError{"rename " + partial, errno, {}});
	if (Result<void> sum = write_checksum_file(options.image, copied.value().sha256); !sum.ok())
		return fail(err, sum.error());
	if (int code = keep_version(options, kept_sha256.value(), err); code != 0)
		return code;
	summary.bytes = copied.value().bytes;
	summary.written = copied.value().written;
	summary.sha256 = copied.value().sha256;
	return 0;
}

int copy_changes(const BackupOptions &options, int id, FdSource &source, const CutReply &cut,
		 const ImageState &next, BackupSummary &summary, std::ostream &err)
{
	Result<std::string> kept_sha256 = set_aside_for_keep(options);
	if (!kept_sha256.ok())
		return fail(err, kept_sha256.error());
	Progress progress(err, ::isatty(STDERR_FILENO) == 1, cut.changes.count() * kMapUnit, steady_seconds);
	Result<UpdateSummary> updated = update_image(source, options.image, cut.changes, next, progress, &job_cancel_flag());
	if (!updated.ok()) {
		::unlink(set_aside_path(options.image).c_str());
		const std::string reason = session_failure(id);
		ClientError error = updated.error();
		if (!reason.empty())
			error.detail += "; the snapshot failed: " + reason + "; " +
					backing_store_room(cow_default(options.cow_file, options.image));
		return fail(err, error);
	}
	if (int code = keep_version(options, kept_sha256.value(), err); code != 0)
		return code;
	summary.changed_units = updated.value().units;
	summary.bytes = updated.value().bytes;
	summary.sha256 = updated.value().sha256;
	return 0;
}

// Why the image cannot be brought up to date from the agent's cut; empty when it can.
std::string incremental_obstacle(const Result<CutReply> &cut, std::uint64_t image_size, std::uint64_t device_size)
{
	if (!cut.ok())
		return cut.error().message();
	if (!cut.value().incremental)
		return "no incremental backup: " + cut.value().reason;
	if (image_size != device_size)
		return "the image is not the device's size";
	return {};
}

// An update of the image that a crash interrupted is finished or undone first.
int recover(const BackupOptions &options, std::ostream &err)
{
	Result<std::string> recovered = recover_image(options.image);
	if (!recovered.ok())
		return fail(err, recovered.error());
	if (!recovered.value().empty())
		err << "zsvctl: " << options.image << ": " << recovered.value() << '\n';
	return 0;
}

// An incremental asked for that is not taken: it fails with --no-fallback (0 otherwise, and
// the backup goes on as a full one).
int decline_incremental(const BackupOptions &options, const std::string &reason, BackupSummary &summary,
			std::ostream &err)
{
	summary.fallback_reason = reason;
	if (options.no_fallback) {
		err << "zsvctl: " << reason << "; no backup taken (--no-fallback)\n";
		return 1;
	}
	err << "zsvctl: " << reason << "; taking a full backup\n";
	return 0;
}

int copy_backup(const BackupOptions &options, int id, const std::string &node, BackupSummary &summary,
		std::ostream &err)
{
	if (int code = recover(options, err); code != 0)
		return code;
	struct stat origin{};
	if (::stat(options.device.c_str(), &origin) != 0)
		return fail(err, ClientError{"stat " + options.device, errno, {}});
	// The agent knows the device by its numbers; the image's state names it by a name that
	// outlives a boot, and states written before such names were numbers: either matches.
	const std::string device = device_key(major(origin.st_rdev), minor(origin.st_rdev));
	const std::string stable = stable_device_name(major(origin.st_rdev), minor(origin.st_rdev));
	const std::string name = stable.empty() ? device : stable;
	Result<OpenSource> opened = open_source(node);
	if (!opened.ok())
		return fail(err, opened.error());
	FdSource &source = opened.value().source;

	// The image's last backup, as far as it can be trusted: its state, its checksum file.
	CutRequest request{device, {}, 0};
	struct stat image{};
	const bool have_image = ::stat(options.image.c_str(), &image) == 0 &&
				::access(checksum_path(options.image).c_str(), F_OK) == 0;
	if (Result<ImageState> state = read_image_state(options.image);
	    state.ok() && have_image && (state.value().device == name || state.value().device == device))
		request = {device, state.value().instance, state.value().epoch};
	// With the snapshot serving, the agent closes the window of changes.
	Result<CutReply> cut = request_cut(agent_state_dir(options.state_dir), request);

	int code;
	const std::string obstacle =
		incremental_obstacle(cut, have_image ? static_cast<std::uint64_t>(image.st_size) : 0, source.size());
	if (options.incremental && obstacle.empty()) {
		summary.incremental = true;
		code = copy_changes(options, id, source, cut.value(), {name, cut.value().instance, cut.value().epoch},
				    summary, err);
	} else if (options.incremental && decline_incremental(options, obstacle, summary, err) != 0) {
		code = 1;
	} else {
		code = copy_full(options, id, source, summary, err);
		if (code == 0 && cut.ok())
			if (Result<void> saved = write_image_state(options.image, {name, cut.value().instance, cut.value().epoch});
			    !saved.ok())
				code = fail(err, saved.error());
	}
	if (code == 0 && options.verify) {
		code = compare_image(options.image, node, "the snapshot it was taken from", err);
		summary.verified = code == 0;
	}
	return code;
}

// A device that nothing mounts or holds, read while this process holds it exclusively:
// nothing can write to it meanwhile, so it needs no snapshot. Without the snapshot that an
// incremental is cut at it is copied whole, and the image's old baseline goes with it.
int copy_held_device(const BackupOptions &options, BackupSummary &summary, std::ostream &err)
{
	if (int code = recover(options, err); code != 0)
		return code;
	Fd fd(::open(options.device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
	if (fd.get() < 0 && errno == EBUSY)
		return fail(err, ClientError{"back up " + options.device, EBUSY,
					     "it was mounted or opened since it was found unmounted; run the backup again"});
	if (fd.get() < 0)
		return fail(err, ClientError{"open " + options.device, errno, {}});
	Result<std::uint64_t> size = size_of(fd.get(), options.device);
	if (!size.ok())
		return fail(err, size.error());
	FdSource source(fd.get(), size.value(), options.device);
	if (options.incremental &&
	    decline_incremental(options,
				"no incremental backup: " + options.device +
					" is not mounted, so it is read whole, without the snapshot an incremental is cut at",
				summary, err) != 0)
		return 1;
	int code = copy_full(options, 0, source, summary, err);
	if (code == 0 && options.verify) {
		code = compare_image(options.image, options.device, "the device it was read from", err);
		summary.verified = code == 0;
	}
	return code;
}

// The summary of the work of copy, which fills it in; in the job process the caller cannot
// see its output otherwise.
int backup_job(const BackupOptions &options, BackupSummary summary, std::ostream &out,
	       const std::function<int(BackupSummary &)> &copy)
{
	const int code = copy(summary);
	summary.ok = code == 0;
	write_backup_summary(options, summary, out);
	return code;
}

// The files a backup to image names itself, which one that was interrupted may leave.
std::vector<std::string> backup_leftovers(const BackupOptions &options)
{
	std::vector<std::string> paths{options.image + ".partial", set_aside_path(options.image)};
	if (options.cow_file.empty())
		paths.push_back(cow_default(options.cow_file, options.image));
	return paths;
}

NamedFields named_fields(const BackupOptions &options) { return {{"device", options.device}, {"image", options.image}}; }

// The lock on the image for the whole backup, once what an interrupted one left is removed.
Result<ImageLock> lock_image(const BackupOptions &options, std::ostream &err)
{
	Result<ImageLock> lock = ImageLock::take(options.image);
	if (lock.ok())
		for (const std::string &path : lock.value().remove_leftovers(backup_leftovers(options)))
			err << "zsvctl: removed " << path << ", left by a backup that was interrupted\n";
	return lock;
}

// With --keep, the image's file system must share blocks between files.
std::string keep_obstacle(const BackupOptions &options)
{
	if (options.keep == 0)
		return {};
	Result<void> reflinks = check_reflinks(options.image);
	return reflinks.ok() ? std::string() : reflinks.error().message();
}

} // namespace

int back_up_held_device(const BackupOptions &options, std::ostream &out, std::ostream &err)
{
	if (std::string obstacle = keep_obstacle(options); !obstacle.empty())
		return refuse(out, err, options.json, obstacle, named_fields(options));
	Result<ImageLock> lock = lock_image(options, err);
	if (!lock.ok())
		return refuse(out, err, options.json, lock.error().message(), named_fields(options));
	err << "zsvctl: " << options.device
	    << " is not mounted: reading it directly, held exclusively so that nothing writes to it meanwhile (no "
	       "snapshot needed)\n";
	BackupSummary summary;
	summary.direct = true;
	return run_interruptible([&] {
		return backup_job(options, summary, out,
				  [&](BackupSummary &filled) { return copy_held_device(options, filled, err); });
	});
}

int backup_command(const BackupOptions &options, std::ostream &out, std::ostream &err)
{
	const NamedFields named = named_fields(options);
	const std::string cow_file = cow_default(options.cow_file, options.image);
	if (check_snapshot_device(options.device).unmounted)
		return back_up_held_device(options, out, err);
	if (std::string obstacle = preflight(options.device); !obstacle.empty())
		return refuse(out, err, options.json, obstacle, named);
	if (std::string obstacle = keep_obstacle(options); !obstacle.empty())
		return refuse(out, err, options.json, obstacle, named);
	if (lies_on(options.image, options.device))
		err << "zsvctl: warning: " << options.image << " lies on " << options.device
		    << ", the device it is an image of: each block the copy writes there is copied into the backing file "
		       "too; put images on another device\n";
	// Held until the session process and the job have ended: they inherit it.
	Result<ImageLock> lock = lock_image(options, err);
	if (!lock.ok())
		return refuse(out, err, options.json, lock.error().message(), named);
	// Change tracking starts with the first full backup, so later writes are recorded.
	SnapshotTarget target{options.device, cow_file, true,
			      [&options] {
				      // Without an agent there is nothing to drain; the job says so if it matters.
				      Result<void> drained = request_drain(agent_state_dir(options.state_dir));
				      (void)drained;
			      },
			      [&](const std::string &message) {
				      if (options.json)
					      write_failure_json(out, message, named);
			      }};
	return run_with_snapshot(
		target,
		[&](int id, const std::string &node) {
			BackupSummary summary;
			summary.snapshot_id = id;
			return backup_job(options, summary, out, [&](BackupSummary &filled) {
				return copy_backup(options, id, node, filled, err);
			});
		},
		err);
}

} // namespace zsv
