// verify_command.cpp: zsvctl verify: an image against its checksum file, or its files against
// those of a fresh snapshot of a device.
#include "tools/zsvctl/subcommands.h"

#include "tools/zsvctl/checksum_file.h"
#include "tools/zsvctl/command_failure.h"
#include "tools/zsvctl/image_files_compare.h"
#include "tools/zsvctl/image_lock.h"
#include "tools/zsvctl/open_source.h"
#include "tools/zsvctl/progress.h"
#include "tools/zsvctl/session_process.h"
#include "tools/zsvctl/snapshot_diagnosis.h"
#include "tools/zsvctl/verify_summary.h"

namespace zsv {
namespace {

// Checks an image in one of two ways and reports through a VerifySummary. Without a device to
// compare against, verify_checksum hashes the image and compares the digest with the recorded one.
// Otherwise verify_command has run_with_snapshot serve a snapshot of the device and compares the
// image's files with those on its node. Either way write_verify_summary prints the outcome and the
// exit code is 0 or 1.
int verify_checksum(const std::string &image, VerifySummary &summary, std::ostream &err)
{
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
		// Both digests are named here because the text summary prints nothing for a failed check.
		err << "zsvctl: " << image << " does not match " << checksum_path(image) << " (sha256 " << actual.value()
		    << ", recorded " << recorded.value() << ")\n";
		return 1;
	}
	// Filled in only on a match, so a digest in the summary is one that agreed with the record.
	summary.sha256 = actual.value();
	return 0;
}

} // namespace

int verify_command(const VerifyOptions &options, std::ostream &out, std::ostream &err)
{
	if (options.against.empty()) {
		// This path needs neither the driver nor the image lock. The result starts as false and
		// turns true only when the check returns 0.
		VerifySummary summary{false, checksum_path(options.image), {}};
		summary.ok = verify_checksum(options.image, summary, err) == 0;
		write_verify_summary(options, summary, out);
		return summary.ok ? 0 : 1;
	}
	const NamedFields named{{"image", options.image}, {"against", options.against}};
	const std::string cow_file = cow_default(options.cow_file, options.image);
	// Checked before the lock is taken and the snapshot started, so a refusal here leaves nothing
	// to undo.
	if (std::string obstacle = preflight(options.against); !obstacle.empty())
		return refuse(out, err, options.json, obstacle, named);
	// The lock object is a local of this function, so it lives until run_with_snapshot has
	// returned.
	Result<ImageLock> lock = ImageLock::take(options.image);
	if (!lock.ok())
		return refuse(out, err, options.json, lock.error().message(), named);
	// Change tracking is off for this snapshot. The callback turns a failure message into JSON on
	// out, and only when JSON was asked for.
	SnapshotTarget target{options.against, cow_file, false, {}, [&](const std::string &message) {
				      if (options.json)
					      write_failure_json(out, message, named);
			      }};
	return run_with_snapshot(
		target,
		[&](int, const std::string &node) {
			VerifySummary summary{false, "a snapshot of " + options.against, {}};
			summary.ok = compare_image_files(options.image, node, summary.against, err) == 0;
			write_verify_summary(options, summary, out);
			// Any non-zero result of the comparison becomes exit code 1.
			return summary.ok ? 0 : 1;
		},
		err);
}

} // namespace zsv
