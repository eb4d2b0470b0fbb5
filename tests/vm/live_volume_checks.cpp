// live_volume_checks.cpp: snapshots of two live, mounted volumes at once in the real kernel.
// One virtio disk holds an ext4 (vda1) and an XFS (vda2) partition, filled with files whose
// checksums tests/vm/50-live-volumes.sh wrote to /tmp/<name>.sums; vdc carries the store
// (/mnt/store): the raw images taken here just before the start and the ext4 session's backing
// file. The XFS session keeps its backing file on its own origin, allocated before the start
// as a single-volume client does; its blocks may differ in the snapshot. Both sessions track changes.
// While fio writes at random into a file on each origin, each snapshot device is read whole
// and compared block by block with its image; then the change records must cover every sector
// that differs between the snapshot and the origin afterwards, a mount of each snapshot must
// hold the files of the start, and the file system checkers must find each snapshot clean.
// Also: a held-open snapshot device makes the stop fail with the session still running, and a
// process outside the starting process tree is refused the open. Built statically for the guest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/mount.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "tests/vm/guest_session.h"

namespace {

constexpr unsigned kBlock = 4096; // both file systems are made with 4 KiB blocks
constexpr unsigned kSector = 512; // change records count these; XFS writes its headers in them
constexpr unsigned kSectorsPerBlock = kBlock / kSector;
constexpr size_t kRun = 1 << 20;  // one raw read, in bytes
constexpr unsigned long kStagingSize = 1 << 20;
constexpr int kLoadSeconds = 20;

struct Volume {
	const char *name;
	const char *device;
	const char *fstype;
	const char *mount_dir;
	const char *backing_name;
	const char *snapshot_options; // how a second instance of the same file system mounts
	const char *checker[4];       // argv, the snapshot's device appended
	off_t preallocated;           // a backing file on the origin itself is allocated before the start
};

const Volume kVolumes[] = {
	{"ext4", "/dev/vda1", "ext4", "/mnt/ext4", "/mnt/store/ext4-snapshot", "", {"e2fsck", "-fn"}, 0},
	{"xfs", "/dev/vda2", "xfs", "/mnt/xfs", "/mnt/xfs/xfs-snapshot", "nouuid", {"xfs_repair", "-n"}, 64 << 20},
};
constexpr size_t kVolumeCount = sizeof(kVolumes) / sizeof(kVolumes[0]);

// Sorted, merged sector ranges [first, end).
class SectorRanges {
public:
	void add(unsigned long long first, unsigned long long count) { ranges_.push_back({first, first + count}); }
	void seal()
	{
		std::sort(ranges_.begin(), ranges_.end());
		std::vector<Range> merged;
		for (const Range &r : ranges_) {
			if (!merged.empty() && r.first <= merged.back().end)
				merged.back().end = std::max(merged.back().end, r.end);
			else
				merged.push_back(r);
		}
		ranges_ = merged;
	}
	// every sector of [first, end) lies in some range (after seal)
	bool covers(unsigned long long first, unsigned long long end) const
	{
		auto it = std::upper_bound(ranges_.begin(), ranges_.end(), Range {first, ~0ULL});
		if (it == ranges_.begin())
			return false;
		--it;
		return it->first <= first && end <= it->end;
	}

private:
	struct Range {
		unsigned long long first, end;
		bool operator<(const Range &o) const { return first < o.first || (first == o.first && end < o.end); }
	};
	std::vector<Range> ranges_;
};

unsigned long long sector_hash(const char *sector)
{
	unsigned long long h = 1469598103934665603ULL; // FNV-1a
	for (unsigned i = 0; i < kSector; i++)
		h = (h ^ static_cast<unsigned char>(sector[i])) * 1099511628211ULL;
	return h;
}

// "a-b c d-e": a short listing of sorted block or sector numbers.
std::string number_list(const std::vector<unsigned long long> &blocks)
{
	std::string text;
	for (size_t i = 0; i < blocks.size();) {
		size_t j = i;
		while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1)
			j++;
		if (!text.empty())
			text += ' ';
		text += std::to_string(blocks[i]);
		if (j > i) {
			text += '-';
			text += std::to_string(blocks[j]);
		}
		i = j + 1;
	}
	return text.empty() ? "none" : text;
}

struct AlignedBuffer {
	explicit AlignedBuffer(size_t size) : data(static_cast<char *>(std::aligned_alloc(kBlock, size))) {}
	~AlignedBuffer() { std::free(data); }
	AlignedBuffer(const AlignedBuffer &) = delete;
	AlignedBuffer &operator=(const AlignedBuffer &) = delete;
	char *data;
};

// Reads a whole device with O_DIRECT (the block device's page cache can be stale under a
// mounted file system), handing each run to `use`. Empty on success, else why.
template <typename Use> std::string read_device(int fd, Use use)
{
	AlignedBuffer buffer(kRun);
	if (!buffer.data)
		return "no buffer";
	for (unsigned long long offset = 0;; offset += kRun) {
		ssize_t n = ::pread(fd, buffer.data, kRun, static_cast<off_t>(offset));
		if (n < 0)
			return "read at " + std::to_string(offset) + ": " + std::strerror(errno);
		if (n == 0)
			return "";
		if (n % kBlock != 0)
			return "short read of " + std::to_string(n) + " bytes at " + std::to_string(offset);
		use(buffer.data, static_cast<size_t>(n), offset / kBlock);
	}
}

// Freezes a mounted file system for the life of the guard.
class Frozen {
public:
	explicit Frozen(const char *mount_dir) : fd_(::open(mount_dir, O_RDONLY | O_DIRECTORY))
	{
		frozen_ = fd_ >= 0 && ::ioctl(fd_, FIFREEZE, 0) == 0;
		if (!frozen_)
			error_ = std::string("freeze ") + mount_dir + ": " + std::strerror(errno);
	}
	~Frozen()
	{
		if (frozen_)
			::ioctl(fd_, FITHAW, 0);
		if (fd_ >= 0)
			::close(fd_);
	}
	Frozen(const Frozen &) = delete;
	Frozen &operator=(const Frozen &) = delete;
	const std::string &error() const { return error_; }

private:
	int fd_;
	bool frozen_ = false;
	std::string error_;
};

// Runs a program as a child of this thread (inside the owner's tree) and returns its exit
// status, -1 when it could not run; `dir` is its working folder when not null.
int run_program(const std::vector<std::string> &argv, const char *dir = nullptr)
{
	std::vector<char *> args; // built before the fork: a child of a threaded process may not allocate
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid = ::fork();
	if (pid == 0) {
		if (dir && ::chdir(dir) != 0)
			::_exit(126);
		::execvp(args[0], args.data());
		::_exit(127);
	}
	int status = 0;
	if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the volume's file system itself may write into the device while it freezes for the
// start: those writes reach the disk before the interceptor is in place, so the snapshot
// holds them. ext4 rewrites its superblock (block 0); XFS covers its log: a log record
// somewhere in its internal log (where the log's head happens to be) and its primary
// superblock (block 0).
std::vector<bool> freeze_written_blocks(const Volume &v, const std::string &first_block, size_t blocks)
{
	std::vector<bool> allowed(blocks, false);
	allowed[0] = true;
	if (std::string(v.fstype) != "xfs")
		return allowed;
	auto be = [&](size_t at, int bytes) {
		unsigned long long value = 0;
		for (int i = 0; i < bytes; i++)
			value = value << 8 | static_cast<unsigned char>(first_block[at + i]);
		return value;
	};
	unsigned long long log_start = be(48, 8), ag_blocks = be(84, 4), log_blocks = be(96, 4);
	unsigned ag_block_log = static_cast<unsigned char>(first_block[124]);
	// a file system block number is the AG number above agblklog bits and the AG's block below
	unsigned long long first = (log_start >> ag_block_log) * ag_blocks + (log_start & ((1ULL << ag_block_log) - 1));
	for (unsigned long long b = first; b < first + log_blocks && b < blocks; b++)
		allowed[b] = true;
	std::printf("xfs: internal log at blocks %llu-%llu\n", first, first + log_blocks - 1);
	return allowed;
}

struct VolumeState {
	std::unique_ptr<guest::Session> session;
	std::string image_path;
	size_t blocks = 0;
	std::vector<unsigned long long> snapshot_hashes; // one per sector
	std::vector<unsigned long long> snapshot_differs; // blocks unlike the image of the start
	std::string read_error;
	double read_seconds = 0;
	SectorRanges written; // the change records of the origin
	// The blocks of a backing file on the origin itself, [first, end): the driver does not
	// preserve them (an unwritten file's blocks in the snapshot), so they may differ.
	std::vector<std::pair<unsigned long long, unsigned long long>> own_blocks;
};

// The blocks of the file at path on its device, by FS_IOC_FIEMAP; empty with error set.
std::vector<std::pair<unsigned long long, unsigned long long>> file_blocks(const char *path, std::string &error)
{
	std::vector<std::pair<unsigned long long, unsigned long long>> blocks;
	constexpr unsigned kMax = 512;
	std::vector<char> area(sizeof(fiemap) + kMax * sizeof(fiemap_extent), 0);
	auto *map = reinterpret_cast<fiemap *>(area.data());
	map->fm_length = ~0ULL;
	map->fm_flags = FIEMAP_FLAG_SYNC;
	map->fm_extent_count = kMax;
	const int fd = ::open(path, O_RDONLY);
	if (fd < 0 || ::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == kMax)
		error = std::string("fiemap of ") + path + ": " + std::strerror(errno);
	else
		for (unsigned i = 0; i < map->fm_mapped_extents; i++)
			blocks.emplace_back(map->fm_extents[i].fe_physical / kBlock,
					    (map->fm_extents[i].fe_physical + map->fm_extents[i].fe_length) / kBlock);
	if (fd >= 0)
		::close(fd);
	return blocks;
}

class LiveVolumes : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		guest::ensure_control_node();
		fd_ = ::open(guest::kControlPath, O_RDWR);
		if (fd_ < 0) {
			setup_error_ = std::string("open control device: ") + std::strerror(errno);
			return;
		}
		unsigned long submit = guest::kallsyms_address("blk_mq_submit_bio");
		guest::Reply set = guest::call(fd_, ZSV_SetDefaultRequestFnAbs, &submit);
		if (set.result != 0 && guest::ibt_enforced()) {
			skip_reason_ = "IBT is enforced: multi-queue disks cannot be snapshotted";
			return;
		}
		if (set.result != 0) {
			setup_error_ = "SetDefaultRequestFnAbs refused:\n" + guest::joined(set.log);
			return;
		}
		// A backing file on its own origin is allocated first, so that the image holds it.
		for (size_t i = 0; i < kVolumeCount && setup_error_.empty(); i++) {
			states_[i].session = std::make_unique<guest::Session>(fd_);
			if (kVolumes[i].preallocated) {
				setup_error_ = states_[i].session->preallocate_backing(kVolumes[i].backing_name,
										       kVolumes[i].preallocated);
				if (setup_error_.empty())
					states_[i].own_blocks = file_blocks(kVolumes[i].backing_name, setup_error_);
			}
		}
		for (size_t i = 0; i < kVolumeCount && setup_error_.empty(); i++)
			setup_error_ = take_image(kVolumes[i], states_[i]);
		for (size_t i = 0; i < kVolumeCount && setup_error_.empty(); i++) {
			setup_error_ = states_[i].session->start(kVolumes[i].device, kVolumes[i].backing_name,
								 CTS | USER_SPACE_FILE);
		}
		for (size_t i = 0; i < kVolumeCount && setup_error_.empty(); i++)
			setup_error_ = states_[i].session->lend_thread(kStagingSize);
		// lending a thread leaves every signal of this process ignored; an ignored SIGCHLD has
		// the kernel reap children unasked, which fails every waitpid (fio's own as well)
		std::signal(SIGCHLD, SIG_DFL);
	}

	// The raw image of a quiesced volume, copied to the store while the file system is frozen.
	static std::string take_image(const Volume &v, VolumeState &state)
	{
		state.image_path = std::string("/mnt/store/") + v.name + ".before";
		Frozen frozen(v.mount_dir);
		if (!frozen.error().empty())
			return frozen.error();
		int in = ::open(v.device, O_RDONLY | O_DIRECT);
		int out = ::open(state.image_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		std::string error = in < 0 || out < 0 ? std::string("open: ") + std::strerror(errno) : "";
		if (error.empty())
			error = read_device(in, [&](const char *data, size_t n, unsigned long long) {
				if (::write(out, data, n) != static_cast<ssize_t>(n) && error.empty())
					error = std::string("write image: ") + std::strerror(errno);
				state.blocks += n / kBlock;
			});
		if (error.empty() && ::fsync(out) != 0)
			error = std::string("fsync image: ") + std::strerror(errno);
		if (in >= 0)
			::close(in);
		if (out >= 0)
			::close(out);
		return error;
	}

	static void TearDownTestSuite()
	{
		for (VolumeState &s : states_)
			s.session.reset();
		if (fd_ >= 0)
			::close(fd_);
	}

	void SetUp() override
	{
		if (!skip_reason_.empty())
			GTEST_SKIP() << skip_reason_;
		ASSERT_TRUE(setup_error_.empty()) << setup_error_;
	}

	// Compares the snapshot device, read whole, with the image of the start, keeping a hash
	// of each snapshot block for the comparison with the origin afterwards.
	static void compare_snapshot(int snapshot_fd, VolumeState &state)
	{
		auto began = std::chrono::steady_clock::now();
		int image = ::open(state.image_path.c_str(), O_RDONLY);
		std::vector<char> expected(kRun);
		state.read_error = image < 0 ? "open image: " + std::string(std::strerror(errno)) : "";
		if (state.read_error.empty())
			state.read_error = read_device(snapshot_fd, [&](const char *data, size_t n, unsigned long long block) {
				// past the image's end nothing is expected: every block there differs
				bool in_image = ::pread(image, expected.data(), n, static_cast<off_t>(block * kBlock)) ==
						static_cast<ssize_t>(n);
				for (size_t b = 0; b < n / kBlock; b++) {
					const char *got = data + b * kBlock;
					for (unsigned sector = 0; sector < kSectorsPerBlock; sector++)
						state.snapshot_hashes.push_back(sector_hash(got + sector * kSector));
					if (!in_image || std::memcmp(got, expected.data() + b * kBlock, kBlock) != 0)
						state.snapshot_differs.push_back(block + b);
				}
			});
		if (image >= 0)
			::close(image);
		state.read_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
	}

	// Takes every queued change record, adding each to the written ranges of its volume.
	// Empty on success, else why.
	static std::string drain_change_records(int &tracking)
	{
		std::vector<change_record_usr_v2> records(65536);
		for (;;) {
			change_recrod_request_v2 probe {};
			if (::ioctl(fd_, ZSV_GetChangedRecordsV2, &probe) != 0)
				return std::string("fetch of 0 records: ") + std::strerror(errno);
			if (probe.inqueue == 0)
				break;
			change_recrod_request_v2 request {};
			request.size = std::min<int>(probe.inqueue, static_cast<int>(records.size()));
			request.cru = records.data();
			int taken = ::ioctl(fd_, ZSV_GetChangedRecordsV2, &request);
			if (taken < 0)
				return std::string("fetch: ") + std::strerror(errno);
			tracking = request.tracking;
			for (int i = 0; i < taken; i++)
				for (VolumeState &s : states_)
					if (records[i].major == major(s.session->origin()) &&
					    records[i].minor == minor(s.session->origin()))
						s.written.add(records[i].start_sector, records[i].num_sectors);
		}
		for (VolumeState &s : states_)
			s.written.seal();
		return "";
	}

	static int fd_;
	static std::string setup_error_, skip_reason_;
	static VolumeState states_[kVolumeCount];
};

int LiveVolumes::fd_ = -1;
std::string LiveVolumes::setup_error_, LiveVolumes::skip_reason_;
VolumeState LiveVolumes::states_[kVolumeCount];

TEST_F(LiveVolumes, SnapshotsReadWholeUnderAWriteLoadShowTheFrozenVolumes)
{
	// opened here, on the starting thread: the reader threads themselves may not open them
	int snapshot_fds[kVolumeCount];
	for (size_t i = 0; i < kVolumeCount; i++) {
		snapshot_fds[i] = ::open(states_[i].session->device().c_str(), O_RDONLY | O_DIRECT);
		ASSERT_GE(snapshot_fds[i], 0) << states_[i].session->device() << ": " << std::strerror(errno);
	}
	// The writes stay in the first 16 MiB of each load file: every 128 KiB of the origin that
	// a first write touches costs a whole slot of the backing file, and the XFS session's
	// backing file lives on the XFS origin itself (whose log writes are copied out too), so
	// writes all over the file could fill that volume on a fast run.
	std::vector<std::string> fio = {"fio", "--rw=randwrite", "--bs=4k", "--direct=1", "--ioengine=psync",
					"--size=16m", "--time_based", "--runtime=" + std::to_string(kLoadSeconds),
					"--output=/tmp/live-fio.out"};
	for (const Volume &v : kVolumes) {
		fio.push_back(std::string("--name=") + v.name);
		fio.push_back(std::string("--filename=") + v.mount_dir + "/load");
	}
	int fio_status = -1;
	std::thread load([&] { fio_status = run_program(fio); });
	std::vector<std::thread> readers;
	for (size_t i = 0; i < kVolumeCount; i++)
		readers.emplace_back(compare_snapshot, snapshot_fds[i], std::ref(states_[i]));
	for (std::thread &r : readers)
		r.join();
	load.join();
	for (int fd : snapshot_fds)
		::close(fd);
	EXPECT_EQ(fio_status, 0) << "fio failed; see /tmp/live-fio.out";
	std::ifstream fio_report("/tmp/live-fio.out");
	for (std::string line; std::getline(fio_report, line);)
		if (line.find("write:") != std::string::npos || line.find("WRITE:") != std::string::npos)
			std::printf("fio:%s\n", line.c_str());

	for (size_t i = 0; i < kVolumeCount; i++) {
		const Volume &v = kVolumes[i];
		VolumeState &s = states_[i];
		ASSERT_TRUE(s.read_error.empty()) << v.name << ": " << s.read_error;
		ASSERT_EQ(s.snapshot_hashes.size(), s.blocks * kSectorsPerBlock)
			<< v.name << ": the snapshot's size is not the origin's";
		std::string first_block(kBlock, '\0');
		int image = ::open(s.image_path.c_str(), O_RDONLY);
		ASSERT_EQ(::pread(image, first_block.data(), kBlock, 0), static_cast<ssize_t>(kBlock));
		::close(image);
		std::vector<bool> allowed = freeze_written_blocks(v, first_block, s.blocks);
		for (const auto &[first, end] : s.own_blocks)
			for (unsigned long long b = first; b < end && b < allowed.size(); b++)
				allowed[b] = true;
		std::vector<unsigned long long> unexpected;
		for (unsigned long long b : s.snapshot_differs)
			if (b >= allowed.size() || !allowed[b])
				unexpected.push_back(b);
		std::printf("%s: snapshot equals the image of the start over %llu of %llu bytes; read whole in "
			    "%.1f s under a %d s write load; blocks unlike the image: %s\n",
			    v.name, static_cast<unsigned long long>(s.blocks - s.snapshot_differs.size()) * kBlock,
			    static_cast<unsigned long long>(s.blocks) * kBlock, s.read_seconds, kLoadSeconds,
			    number_list(s.snapshot_differs).c_str());
		EXPECT_TRUE(unexpected.empty()) << v.name << ": blocks unlike the image of the start, outside what the "
						   "file system writes as it freezes: " << number_list(unexpected);
	}
}

TEST_F(LiveVolumes, ChangeRecordsCoverEverySectorWrittenSinceTheStart)
{
	// frozen, the origins are quiet and all they wrote has reached the devices and the queue
	std::unique_ptr<Frozen> frozen[kVolumeCount];
	for (size_t i = 0; i < kVolumeCount; i++) {
		frozen[i] = std::make_unique<Frozen>(kVolumes[i].mount_dir);
		ASSERT_TRUE(frozen[i]->error().empty()) << frozen[i]->error();
	}
	int tracking = -1;
	std::string error = drain_change_records(tracking);
	ASSERT_TRUE(error.empty()) << error;
	EXPECT_EQ(tracking, 1);
	for (size_t i = 0; i < kVolumeCount; i++) {
		const Volume &v = kVolumes[i];
		VolumeState &s = states_[i];
		ASSERT_EQ(s.snapshot_hashes.size(), s.blocks * kSectorsPerBlock)
			<< v.name << ": the snapshot was not read whole";
		int origin = ::open(v.device, O_RDONLY | O_DIRECT);
		ASSERT_GE(origin, 0) << std::strerror(errno);
		std::vector<unsigned long long> changed, uncovered; // sectors
		error = read_device(origin, [&](const char *data, size_t n, unsigned long long block) {
			for (size_t i = 0; i < n / kSector; i++) {
				unsigned long long sector = block * kSectorsPerBlock + i;
				if (sector >= s.snapshot_hashes.size() ||
				    sector_hash(data + i * kSector) == s.snapshot_hashes[sector])
					continue;
				changed.push_back(sector);
				if (!s.written.covers(sector, sector + 1))
					uncovered.push_back(sector);
			}
		});
		::close(origin);
		ASSERT_TRUE(error.empty()) << v.name << ": " << error;
		std::printf("%s: %zu sectors (%zu bytes) changed since the start, %zu of them not covered by change "
			    "records\n",
			    v.name, changed.size(), changed.size() * kSector, uncovered.size());
		EXPECT_FALSE(changed.empty()) << v.name << ": the write load changed nothing";
		EXPECT_TRUE(uncovered.empty()) << v.name << ": changed sectors without a change record: "
					       << number_list(uncovered);
	}
}

TEST_F(LiveVolumes, MountedSnapshotsHoldTheFilesOfTheStart)
{
	for (size_t i = 0; i < kVolumeCount; i++) {
		const Volume &v = kVolumes[i];
		std::string dir = std::string("/mnt/snap-") + v.name;
		::mkdir(dir.c_str(), 0755);
		guest::KernelLog log;
		// writable: the snapshot's own log or journal is replayed into the snapshot
		ASSERT_EQ(::mount(states_[i].session->device().c_str(), dir.c_str(), v.fstype, 0, v.snapshot_options), 0)
			<< v.name << ": " << std::strerror(errno);
		int sums = run_program({"sha256sum", "-c", std::string("/tmp/") + v.name + ".sums"}, dir.c_str());
		EXPECT_EQ(::umount(dir.c_str()), 0) << v.name << ": " << std::strerror(errno);
		std::printf("%s: mount and unmount of the snapshot logged:\n%s", v.name, guest::joined(log.read_new()).c_str());
		EXPECT_EQ(sums, 0) << v.name << ": a file of the snapshot differs from its content at the start";
	}
}

TEST_F(LiveVolumes, SnapshotsPassTheFileSystemCheckers)
{
	for (size_t i = 0; i < kVolumeCount; i++) {
		std::vector<std::string> argv;
		for (const char *a : kVolumes[i].checker)
			if (a)
				argv.push_back(a);
		argv.push_back(states_[i].session->device());
		EXPECT_EQ(run_program(argv), 0) << kVolumes[i].name << ": " << argv[0] << " found faults";
	}
}

// Direct reads the block layer accepts for a device of 512-byte logical blocks: a whole page,
// single sectors off the page's start, and buffers aligned to the logical block size only
// (as tools such as xfs_repair align theirs). Each must read what a page-aligned read sees.
struct DirectRead {
	const char *name;
	unsigned buffer_offset, device_offset, length;
};
const DirectRead kDirectReads[] = {
	{"page", 0, 0, kBlock},
	{"second sector", 0, kSector, kSector},
	{"last sector of the page", 0, kBlock - kSector, kSector},
	{"page into a sector-aligned buffer", kSector, 0, kBlock},
	{"sector into a sector-aligned buffer", kSector, kSector, kSector},
};

TEST_F(LiveVolumes, SnapshotsTakeDirectReadsAlignedToTheirLogicalBlockSize)
{
	for (size_t i = 0; i < kVolumeCount; i++) {
		std::string device = states_[i].session->device();
		int fd = ::open(device.c_str(), O_RDONLY | O_DIRECT);
		ASSERT_GE(fd, 0) << device << ": " << std::strerror(errno);
		int logical = 0;
		EXPECT_EQ(::ioctl(fd, BLKSSZGET, &logical), 0);
		EXPECT_EQ(logical, static_cast<int>(kSector)) << device;
		AlignedBuffer reference(kBlock), buffer(2 * kBlock);
		ASSERT_EQ(::pread(fd, reference.data, kBlock, 0), static_cast<ssize_t>(kBlock)) << device;
		for (const DirectRead &r : kDirectReads) {
			char *at = buffer.data + r.buffer_offset;
			ssize_t n = ::pread(fd, at, r.length, r.device_offset);
			EXPECT_EQ(n, static_cast<ssize_t>(r.length)) << device << ", " << r.name << ": " << std::strerror(errno);
			if (n == static_cast<ssize_t>(r.length)) {
				EXPECT_EQ(std::memcmp(at, reference.data + r.device_offset, r.length), 0)
					<< device << ", " << r.name;
			}
		}
		::close(fd);
	}
}

TEST_F(LiveVolumes, AProcessOutsideTheStartingTreeIsRefusedTheOpen)
{
	for (size_t i = 0; i < kVolumeCount; i++) {
		std::string device = states_[i].session->device();
		guest::KernelLog log;
		int report[2];
		ASSERT_EQ(::pipe(report), 0);
		const char *path = device.c_str();
		pid_t starter = ::getpid();
		pid_t middle = ::fork();
		if (middle == 0) {
			pid_t parent = ::getpid();
			// the grandchild, orphaned by its parent's exit, hangs under init: out of the tree
			if (::fork() == 0) {
				while (::getppid() == parent)
					::usleep(1000);
				int fd = ::open(path, O_RDONLY);
				int result[3] = {::getpid(), fd >= 0 ? 0 : errno, ::getppid() == starter};
				(void)!::write(report[1], result, sizeof(result));
				::_exit(0);
			}
			::_exit(0);
		}
		::close(report[1]);
		::waitpid(middle, nullptr, 0);
		int result[3] = {0, -1, 1};
		ASSERT_EQ(::read(report[0], result, sizeof(result)), static_cast<ssize_t>(sizeof(result)));
		::close(report[0]);
		ASSERT_EQ(result[2], 0) << "the grandchild was not moved out of the tree";
		EXPECT_EQ(result[1], EACCES) << device << " opened by pid " << result[0];
		char comm[32] {};
		std::snprintf(comm, sizeof(comm), "%s", program_invocation_short_name);
		comm[15] = '\0'; // the kernel's command name holds 15 characters
		std::string refusal = "zsv: INFO: denying open on pid: " + std::to_string(result[0]) + ", comm: " + comm;
		EXPECT_TRUE(guest::contains(log.read_new(), refusal)) << "no line: " << refusal;
	}
}

// In a forked child: waits for a byte on go, opens path, reports 0 or the open's errno.
[[noreturn]] void open_when_told(int go, int report, const char *path)
{
	char c;
	(void)!::read(go, &c, 1);
	int fd = ::open(path, O_RDONLY);
	int result = fd >= 0 ? 0 : errno;
	(void)!::write(report, &result, sizeof(result));
	::_exit(0);
}

// Under ptrace a task's parent is its tracer; the owner rule asks where the task comes from.
TEST_F(LiveVolumes, ATracedChildOfTheStarterMayOpenAndATaskTracedFromItsTreeMayNot)
{
	const std::string device = states_[0].session->device();
	const char *path = device.c_str();
	int go[2], report[2], ready[2];
	ASSERT_EQ(::pipe(go), 0);
	ASSERT_EQ(::pipe(report), 0);
	ASSERT_EQ(::pipe(ready), 0);

	// A child of the starter, traced by a process outside the tree (orphaned under init).
	pid_t child = ::fork();
	if (child == 0)
		open_when_told(go[0], report[1], path);
	pid_t middle = ::fork();
	if (middle == 0) {
		pid_t parent = ::getpid();
		if (::fork() == 0) {
			while (::getppid() == parent)
				::usleep(1000);
			int seized = ::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0 ? 0 : errno;
			(void)!::write(ready[1], &seized, sizeof(seized));
			int status = 0;
			::waitpid(child, &status, __WALL); // attached until the child is gone
			::_exit(0);
		}
		::_exit(0);
	}
	::waitpid(middle, nullptr, 0);
	int seized = -1, result = -1;
	ASSERT_EQ(::read(ready[0], &seized, sizeof(seized)), static_cast<ssize_t>(sizeof(seized)));
	ASSERT_EQ(seized, 0) << "PTRACE_SEIZE: " << std::strerror(seized);
	ASSERT_EQ(::write(go[1], "g", 1), 1);
	ASSERT_EQ(::read(report[0], &result, sizeof(result)), static_cast<ssize_t>(sizeof(result)));
	EXPECT_EQ(result, 0) << "the traced child was refused: " << std::strerror(result);
	::waitpid(child, nullptr, 0);

	// A process outside the tree, traced by the starter itself.
	int orphan_pid[2];
	ASSERT_EQ(::pipe(orphan_pid), 0);
	middle = ::fork();
	if (middle == 0) {
		pid_t parent = ::getpid();
		pid_t orphan = ::fork();
		if (orphan == 0) {
			while (::getppid() == parent)
				::usleep(1000);
			open_when_told(go[0], report[1], path);
		}
		(void)!::write(orphan_pid[1], &orphan, sizeof(orphan));
		::_exit(0);
	}
	::waitpid(middle, nullptr, 0);
	pid_t orphan = 0;
	ASSERT_EQ(::read(orphan_pid[0], &orphan, sizeof(orphan)), static_cast<ssize_t>(sizeof(orphan)));
	ASSERT_EQ(::ptrace(PTRACE_SEIZE, orphan, nullptr, nullptr), 0) << std::strerror(errno);
	ASSERT_EQ(::write(go[1], "g", 1), 1);
	ASSERT_EQ(::read(report[0], &result, sizeof(result)), static_cast<ssize_t>(sizeof(result)));
	EXPECT_EQ(result, EACCES) << "a task traced from inside the tree was let in";
	::waitpid(orphan, nullptr, __WALL);
	for (int fd : {go[0], go[1], report[0], report[1], ready[0], ready[1], orphan_pid[0], orphan_pid[1]})
		::close(fd);
}

// The block layer answers its own commands; SG_IO and the rest reach the driver, which
// does none of them and must not say it did.
TEST_F(LiveVolumes, PassthroughIoctlsOnTheSnapshotAreRefused)
{
	int fd = ::open(states_[0].session->device().c_str(), O_RDONLY);
	ASSERT_GE(fd, 0) << std::strerror(errno);
	unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0}; // INQUIRY
	unsigned char answer[36] = {};
	sg_io_hdr_t hdr {};
	hdr.interface_id = 'S';
	hdr.dxfer_direction = SG_DXFER_FROM_DEV;
	hdr.cmd_len = sizeof(cdb);
	hdr.cmdp = cdb;
	hdr.dxfer_len = sizeof(answer);
	hdr.dxferp = answer;
	hdr.timeout = 1000;
	EXPECT_EQ(::ioctl(fd, SG_IO, &hdr), -1);
	EXPECT_EQ(errno, ENOTTY);
	unsigned long long size = 0;
	EXPECT_EQ(::ioctl(fd, BLKGETSIZE64, &size), 0) << "the block layer's own commands still work";
	EXPECT_GT(size, 0u);
	::close(fd);
}

TEST_F(LiveVolumes, StopOfAnOpenSnapshotFailsAndTheSessionRuns)
{
	guest::Session &session = *states_[0].session;
	int held = ::open(session.device().c_str(), O_RDONLY);
	ASSERT_GE(held, 0) << std::strerror(errno);
	guest::KernelLog log;
	auto began = std::chrono::steady_clock::now();
	guest::Reply stopped = session.stop();
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
	std::printf("the stop of an open snapshot device gave up after %.1f s\n", seconds);
	std::vector<std::string> lines = log.read_new();
	EXPECT_EQ(stopped.result, -1);
	for (int attempt = 1; attempt <= 5; attempt++) {
		std::string busy = "zsv: INFO: Shutdown request " + std::to_string(attempt) + " on zsv" +
				   std::to_string(session.id()) + " with 1 users and 0 yfo users.";
		EXPECT_TRUE(guest::contains(lines, busy)) << "no line: " << busy << "\n" << guest::joined(lines);
	}
	std::string refused = "zsv: ERROR: Can not stop mounted zsv session zsv" + std::to_string(session.id()) +
			      ", please unmount and try again.";
	EXPECT_TRUE(guest::contains(lines, refused)) << guest::joined(lines);

	int count = -1;
	EXPECT_EQ(guest::call(fd_, ZSV_GetZVListCount, &count).result, 0);
	EXPECT_EQ(count, static_cast<int>(kVolumeCount));
	AlignedBuffer block(kBlock);
	EXPECT_EQ(::pread(held, block.data, kBlock, kBlock), static_cast<ssize_t>(kBlock)) << "the device no longer reads";
	::close(held);
}

TEST_F(LiveVolumes, StopEndsBothSessionsAndReturnsTheLentThreads)
{
	for (size_t i = 0; i < kVolumeCount; i++) {
		guest::Session &session = *states_[i].session;
		std::string device = session.device();
		guest::Reply stopped = session.stop();
		ASSERT_EQ(stopped.result, 0) << kVolumes[i].name << ": " << std::strerror(stopped.error) << "\n"
					     << guest::joined(stopped.log);
		EXPECT_EQ(session.io_thread_result(), 0);
		struct stat st {};
		EXPECT_NE(::stat(device.c_str(), &st), 0) << device << " is still there";
	}
	int count = -1;
	EXPECT_EQ(guest::call(fd_, ZSV_GetZVListCount, &count).result, 0);
	EXPECT_EQ(count, 0);
}

} // namespace
