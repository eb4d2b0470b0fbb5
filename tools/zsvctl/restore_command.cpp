// restore_command.cpp: zsvctl restore: an image checked against its checksum, written onto a
// block device nothing else uses, and read back.
#include "tools/zsvctl/subcommands.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/zsvctl/checksum_file.h"
#include "tools/zsvctl/command_failure.h"
#include "tools/zsvctl/fd.h"
#include "tools/zsvctl/image_restore.h"
#include "tools/zsvctl/json_writer.h"
#include "tools/zsvctl/open_source.h"
#include "tools/zsvctl/progress.h"

namespace zsv {
namespace {

// Works in a fixed order: read the recorded checksum, hash the image, open and size the device,
// write, then hash what the device gives back. A refusal up to the size check comes before the
// writing starts, so the device keeps its contents. During the write and the read-back a signal
// only sets two flags: restore_stop is handed to both passes, and restore_signal supplies the exit
// status of a failed write.
std::atomic<bool> restore_stop{false};
volatile sig_atomic_t restore_signal = 0;
void on_restore_signal(int sig)
{
	// Stored before the flag, so code that sees restore_stop set also finds the signal's number.
	restore_signal = sig;
	restore_stop.store(true);
}

// Opens device for the restore: a block device nothing else uses. The exclusive open fails
// while it is mounted or held (device-mapper, md, swap, another exclusive opener), so a
// device in use is never written.
Result<int> open_restore_target(const std::string &device)
{
	struct stat st{};
	if (::stat(device.c_str(), &st) != 0)
		return ClientError{"restore to " + device, errno, {}};
	if (!S_ISBLK(st.st_mode))
		return ClientError{"restore to " + device, ENOTBLK, "it is not a block device; give the disk or partition "
								    "to restore to"};
	// Without O_CREAT, O_EXCL has a defined meaning only for block devices, so the type is checked
	// first.
	const int fd = ::open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
	if (fd < 0 && errno == EBUSY)
		return ClientError{"restore to " + device, EBUSY,
				   "it is in use (mounted, or held by device-mapper, md, swap or another program); unmount "
				   "it or stop what uses it first"};
	if (fd < 0)
		return ClientError{"open " + device, errno, {}};
	return fd;
}

} // namespace

int restore_command(const RestoreOptions &options, std::ostream &out, std::ostream &err)
{
	const NamedFields named{{"image", options.image}, {"device", options.device}};
	auto refused = [&](const std::string &message) { return refuse(out, err, options.json, message, named); };
	// Progress goes to err, so standard error is what gets tested, not standard output.
	const bool terminal = ::isatty(STDERR_FILENO) == 1;
	// The image first: a damaged one is not written anywhere.
	Result<std::string> recorded = read_checksum_file(options.image);
	if (!recorded.ok())
		return refused(recorded.error().message() + "; without it the image cannot be checked, so it is not restored");
	Result<OpenSource> opened = open_source(options.image);
	if (!opened.ok())
		return refused(opened.error().message());
	FdSource &image = opened.value().source;
	Progress checking(err, terminal, image.size(), steady_seconds);
	Result<std::string> actual = file_sha256(image, checking);
	if (!actual.ok())
		return refused(actual.error().message());
	// Both hashes are in the message, so the user can tell a damaged image from a checksum file
	// that belongs to another one.
	if (actual.value() != recorded.value())
		return refused(options.image + " does not match " + checksum_path(options.image) + " (sha256 " + actual.value() +
			       ", recorded " + recorded.value() + "): it is damaged; nothing was written to " + options.device);
	Result<int> target = open_restore_target(options.device);
	if (!target.ok())
		return refused(target.error().message());
	// Holds the descriptor, and with it the exclusive claim on the device, through both the
	// writing and the read-back.
	Fd target_fd(target.value());
	Result<std::uint64_t> device_size = size_of(target_fd.get(), options.device);
	if (!device_size.ok())
		return refused(device_size.error().message());
	// Equal sizes pass. A 600-byte image fits a 1000-byte device but not a 500-byte one, which is
	// refused before the first write.
	if (device_size.value() < image.size())
		return refused("cannot restore to " + options.device + ": it holds " + std::to_string(device_size.value()) +
			       " bytes, the image " + std::to_string(image.size()) + "; restore to a device at least as large");

	// Installed only now: while the image was being checked there was nothing half done to report,
	// so signals kept the action they had. From here on an interrupted write must still reach the
	// message about the partial restore.
	struct sigaction action{};
	action.sa_handler = on_restore_signal;
	sigemptyset(&action.sa_mask);
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		::sigaction(sig, &action, nullptr);
	Progress writing(err, terminal, image.size(), steady_seconds);
	Result<RestoreSummary> restored = restore_image(image, target_fd.get(), options.device, writing, &restore_stop);
	if (!restored.ok()) {
		refused(restored.error().message() + "; " + options.device + " holds a partial restore: restore it again");
		// SIGINT is 2, so Ctrl-C during the write gives 130, as a shell reports it; a failure with
		// no signal gives 1.
		return restore_stop.load() ? 128 + restore_signal : 1;
	}
	// Read back from the device, not from the page cache the writes went through.
	(void)::ioctl(target_fd.get(), BLKFLSBUF, 0);
	// Bounded by the image's size, not the device's: hashing the bytes past the image would make
	// the checksum of a larger device differ.
	FdSource written(target_fd.get(), image.size(), options.device);
	Progress verifying(err, terminal, image.size(), steady_seconds);
	Result<std::string> readback = file_sha256(written, verifying, &restore_stop);
	if (!readback.ok())
		return refused(readback.error().message());
	// The image matched this same recorded value earlier, so a match here ties the device's
	// contents to the image without reading the image again.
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
		// Constant because a failed or mismatched read-back has already returned.
		json.key("verified").value(true);
		json.end_object();
		out << '\n';
	} else {
		out << "restored " << options.image << " to " << options.device << ": " << summary.bytes << " bytes, "
		    << summary.written << " written, " << summary.zeroed << " zeroed (" << summary.deallocated
		    << " of them deallocated); read back equal to sha256 " << recorded.value() << '\n';
		// The size check above rules out a smaller device, so the subtraction cannot wrap: 1000
		// and 600 give 400.
		if (device_size.value() > image.size())
			out << options.device << ": the " << device_size.value() - image.size()
			    << " bytes past the image were left as they were\n";
	}
	return 0;
}

} // namespace zsv
