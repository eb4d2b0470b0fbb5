// image_update.cpp: the journal's layout ("zsv-journal 1", the next state, then records
// of offset, length and bytes, then the seal: "ZSVSEAL!" and the record count), its
// writing, its application and the image's state file.
#include "tools/zsvctl/image_update.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "tools/zsvctl/checksum_file.h"
#include "tools/zsvctl/fd.h"
#include "tools/zsvctl/replace_file.h"
#include "tools/zsvctl/sha256.h"

namespace zsv {
namespace {

// Brings an image up to date in two steps that meet only in the journal file. write_journal copies
// the changed units from the snapshot, seals the file and leaves the image alone; apply_journal
// reopens the file by name, checks the seal and replays the records. update_image runs both steps
// in a row, while recover_image runs only the second on a journal found on disk, so normal and
// resumed updates share one replay path. The state to record travels in the journal's header,
// which lets a resumed update finish without its caller.
constexpr const char *kJournalMagic = "zsv-journal 1\n";
constexpr char kSeal[8] = {'Z', 'S', 'V', 'S', 'E', 'A', 'L', '!'};

// The fields are separated by single spaces and read back as words, so device and instance must be
// non-empty and contain no whitespace, or parse_state will not return the same state.
std::string state_line(const ImageState &state)
{
	return state.device + " " + state.instance + " " + std::to_string(state.epoch) + "\n";
}

// Fails unless two words and a number are found; what follows the number is ignored. A failed
// parse can leave state partly filled.
bool parse_state(const std::string &line, ImageState &state)
{
	std::istringstream words(line);
	return static_cast<bool>(words >> state.device >> state.instance >> state.epoch);
}

// Lowest byte first, whatever the machine's own order: 258 (0x0102) is stored as 02 01 and six
// zero bytes. get_u64 has to mirror this.
void put_u64(std::vector<std::byte> &out, std::uint64_t value)
{
	for (int i = 0; i < 8; i++)
		out.push_back(std::byte(static_cast<unsigned char>(value >> (8 * i))));
}

std::uint64_t get_u64(const std::byte *in)
{
	std::uint64_t value = 0;
	for (int i = 0; i < 8; i++)
		value |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
	return value;
}

// The source is given a size that ends just where the requested bytes end, so one call covers one
// exact range of the journal.
Result<void> read_exact(int fd, std::uint64_t offset, std::span<std::byte> bytes, const std::string &name)
{
	FdSource source(fd, offset + bytes.size(), name);
	return source.read(offset, bytes);
}

// Writes a journal record's bytes into the image; zero units become holes again.
Result<void> apply_record(int image_fd, std::uint64_t offset, std::span<const std::byte> bytes)
{
	const bool zero = std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
	// Punching keeps the file's size even for a range at its end. If the file system refuses, the
	// zeros are written out below, so the content is the same either way.
	if (zero && ::fallocate(image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
				static_cast<off_t>(bytes.size())) == 0)
		return {};
	return write_all(image_fd, offset, bytes, "the image");
}

// Applies a sealed journal to the image and finishes: sync, checksum, state, journal gone.
Result<std::string> apply_journal(const std::string &image, const std::string &journal, ImageState &next,
				  std::uint64_t &records)
{
	Fd journal_fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC));
	if (journal_fd.get() < 0)
		return ClientError{"open " + journal, errno, {}};
	const off_t size = ::lseek(journal_fd.get(), 0, SEEK_END);
	// The state line has to end within 512 bytes after the magic; a longer one is not found and
	// the file is reported as not a journal.
	std::string header(std::strlen(kJournalMagic) + 512, '\0');
	const ssize_t got = ::pread(journal_fd.get(), header.data(), header.size(), 0);
	header.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
	const std::size_t state_end = header.find('\n', std::strlen(kJournalMagic));
	if (!header.starts_with(kJournalMagic) || state_end == std::string::npos ||
	    !parse_state(header.substr(std::strlen(kJournalMagic), state_end), next))
		return ClientError{"read " + journal, EINVAL, "not a journal"};
	std::byte seal[16];
	// The smallest sealed journal is the header, its newline and the 16 bytes of the seal, with no
	// records. An empty digest tells recover_image that there was no seal; this is decided before
	// the image is even opened.
	if (size < static_cast<off_t>(state_end + 1 + sizeof seal) ||
	    !read_exact(journal_fd.get(), static_cast<std::uint64_t>(size) - sizeof seal, seal, journal).ok() ||
	    std::memcmp(seal, kSeal, sizeof kSeal) != 0)
		return std::string(); // not sealed: the image was never touched
	const std::uint64_t sealed_records = get_u64(seal + 8);

	Fd image_fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
	if (image_fd.get() < 0)
		return ClientError{"open " + image, errno, {}};
	std::uint64_t at = state_end + 1;
	// Records fill the space from the header's newline up to the seal, and at must land exactly on
	// end.
	const std::uint64_t end = static_cast<std::uint64_t>(size) - sizeof seal;
	std::vector<std::byte> data;
	records = 0;
	while (at < end) {
		std::byte head[16];
		if (end - at < sizeof head)
			return ClientError{"read " + journal, EINVAL, "a record cut short"};
		if (Result<void> r = read_exact(journal_fd.get(), at, head, journal); !r.ok())
			return r.error();
		const std::uint64_t offset = get_u64(head), len = get_u64(head + 8);
		// Written as a subtraction because at + 16 + len could wrap for a damaged length. The
		// check above guarantees end - at is at least 16; with 100 bytes left, a len of up to 84
		// passes.
		if (len > end - at - sizeof head)
			return ClientError{"read " + journal, EINVAL, "a record runs past the seal"};
		data.resize(len);
		if (Result<void> r = read_exact(journal_fd.get(), at + sizeof head, data, journal); !r.ok())
			return r.error();
		if (Result<void> r = apply_record(image_fd.get(), offset, data); !r.ok())
			return r.error();
		at += sizeof head + len;
		records++;
	}
	// A mismatch returns before the checksum and state files are rewritten, and the journal stays.
	if (records != sealed_records)
		return ClientError{"read " + journal, EINVAL, "the seal counts another number of records"};
	// The image must be on disk before the journal is removed, since until then the journal is
	// what can repeat the writes.
	if (::fsync(image_fd.get()) != 0)
		return ClientError{"sync " + image, errno, {}};

	const off_t image_size = ::lseek(image_fd.get(), 0, SEEK_END);
	// The checksum covers the whole image, so all of it is read again however few units changed.
	// The progress of this pass goes into a string stream nobody reads.
	FdSource whole(image_fd.get(), static_cast<std::uint64_t>(image_size), image);
	std::ostringstream quiet;
	Progress none(quiet, false, whole.size(), steady_seconds);
	Result<std::string> digest = file_sha256(whole, none);
	if (!digest.ok())
		return digest.error();
	if (Result<void> r = write_checksum_file(image, digest.value()); !r.ok())
		return r.error();
	// The state follows the checksum, and the journal is removed last: a stop anywhere before that
	// leaves the journal in place, and replaying it redoes all of these steps.
	if (Result<void> r = write_image_state(image, next); !r.ok())
		return r.error();
	::unlink(journal.c_str());
	return digest.value();
}

} // namespace

std::string state_path(const std::string &image) { return image + ".zsvstate"; }
std::string journal_path(const std::string &image) { return image + ".journal"; }

// A file that cannot be opened and one that is empty both give ENOENT; a line that does not parse
// gives EINVAL, so callers can tell absent from damaged.
Result<ImageState> read_image_state(const std::string &image)
{
	std::ifstream in(state_path(image));
	std::string line;
	ImageState state;
	if (!in || !std::getline(in, line))
		return ClientError{"read " + state_path(image), ENOENT, {}};
	if (!parse_state(line, state))
		return ClientError{"read " + state_path(image), EINVAL, "not an image state"};
	return state;
}

Result<void> write_image_state(const std::string &image, const ImageState &state)
{
	return replace_file(state_path(image), [&](std::ostream &out) { out << state_line(state); });
}

Result<UpdateSummary> write_journal(ByteSource &snapshot, const std::string &image, const ChangeMap &changes,
				    const ImageState &next, Progress &progress, const std::atomic<bool> *cancel)
{
	const std::string journal = journal_path(image);
	// O_TRUNC discards whatever journal is there, even a sealed one, so recover_image has to have
	// run before a new update starts. The mode keeps the copied device data readable by the owner
	// only.
	Fd journal_fd(::open(journal.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
	if (journal_fd.get() < 0)
		return ClientError{"create " + journal, errno, {}};
	std::vector<std::byte> header;
	for (char c : std::string(kJournalMagic) + state_line(next))
		header.push_back(std::byte(static_cast<unsigned char>(c)));
	if (Result<void> r = write_all(journal_fd.get(), 0, header, journal); !r.ok())
		return r.error();

	UpdateSummary summary;
	std::uint64_t at = header.size();
	std::vector<std::byte> record;
	for (std::uint64_t unit : changes.units()) {
		// Cancelling is possible only between units and only in this half; once the seal is
		// written, the update runs to its end.
		if (cancel && cancel->load()) {
			::unlink(journal.c_str());
			return ClientError{"update " + image, ECANCELED, "interrupted; the image is as it was"};
		}
		const std::uint64_t offset = unit * kMapUnit;
		if (offset >= snapshot.size())
			continue; // a change record past the end: nothing of the image there
		// The last unit may be short: with 100 bytes left after offset and a larger kMapUnit, len
		// is 100.
		const std::uint64_t len = std::min(kMapUnit, snapshot.size() - offset);
		record.clear();
		put_u64(record, offset);
		put_u64(record, len);
		// Growing the vector keeps the 16 bytes of offset and length and makes room behind them,
		// so head and data go out in one write.
		record.resize(16 + len);
		if (Result<void> r = snapshot.read(offset, std::span(record).subspan(16)); !r.ok()) {
			::unlink(journal.c_str());
			return r.error();
		}
		if (Result<void> r = write_all(journal_fd.get(), at, record, journal); !r.ok()) {
			::unlink(journal.c_str());
			return r.error();
		}
		at += record.size();
		summary.units++;
		summary.bytes += len;
		// Takes the running total, not the size of this unit.
		progress.advance(summary.bytes);
	}
	progress.finish();
	// The records reach the disk before the seal that makes them count.
	std::vector<std::byte> seal;
	for (char c : kSeal)
		seal.push_back(std::byte(static_cast<unsigned char>(c)));
	// One record was written per counted unit, skipped units not included, which is the number
	// apply_journal compares with its own count.
	put_u64(seal, summary.units);
	// The second sync puts the seal itself on disk before update_image starts to change the image.
	if (::fsync(journal_fd.get()) != 0 || !write_all(journal_fd.get(), at, seal, journal).ok() ||
	    ::fsync(journal_fd.get()) != 0) {
		::unlink(journal.c_str());
		return ClientError{"seal " + journal, errno ? errno : EIO, "the image is as it was"};
	}
	return summary;
}

Result<UpdateSummary> update_image(ByteSource &snapshot, const std::string &image, const ChangeMap &changes,
				   const ImageState &next, Progress &progress, const std::atomic<bool> *cancel)
{
	Result<UpdateSummary> written = write_journal(snapshot, image, changes, next, progress, cancel);
	if (!written.ok())
		return written.error();
	UpdateSummary summary = written.value();
	const std::string journal = journal_path(image);
	// Filled from the journal's header during the replay; it is needed for the call but not used
	// afterwards.
	ImageState applied;
	std::uint64_t records = 0;
	Result<std::string> digest = apply_journal(image, journal, applied, records);
	if (!digest.ok())
		return ClientError{digest.error().operation, digest.error().error,
				   digest.error().detail + " (the sealed journal stays: the next backup finishes it)"};
	summary.sha256 = digest.value();
	return summary;
}

// May be called again after an error, because a failed replay leaves the journal where it is.
Result<std::string> recover_image(const std::string &image)
{
	const std::string journal = journal_path(image);
	if (::access(journal.c_str(), F_OK) != 0)
		return std::string();
	ImageState next;
	std::uint64_t records = 0;
	Result<std::string> digest = apply_journal(image, journal, next, records);
	if (!digest.ok())
		return digest.error();
	if (digest.value().empty()) {
		::unlink(journal.c_str());
		return std::string("dropped an unsealed journal of an interrupted update; the image is as before it");
	}
	return "finished an interrupted update from its journal (" + std::to_string(records) + " units)";
}

} // namespace zsv
