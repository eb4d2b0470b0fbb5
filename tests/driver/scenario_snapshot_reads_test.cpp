// scenario_snapshot_reads_test.cpp: reads of many blocks from the snapshot device of a
// running session, for file system blocks smaller than the page and as large, on a whole
// disk and on a partition. Runs of blocks still on the origin are forwarded there as one
// bio each, copied blocks come from the lent IO thread, and every read returns the image
// of the freeze; an origin write into a forwarded run waits until the run has been read,
// and until every other forwarded read of its blocks has.
// A device's short last block is preserved like the others.
#include "snapshot_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "driver/chunk_bitmap.h"

namespace snaptest {
namespace {

// sdc: 3 MiB, its partition 1 MiB at [2048, 4096).
constexpr kapi_sector_t kDiskSectors = 6144;
constexpr kapi_sector_t kPartStart = 2048;
constexpr kapi_sector_t kPartSectors = 2048;
constexpr unsigned kPagesPerBio = 256; // the most one read here takes: 1 MiB

struct ReadCase {
	const char *name;
	unsigned blk_size;
	bool on_partition;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class SnapshotReads : public SnapshotFixture, public ::testing::WithParamInterface<ReadCase> {
protected:
	void SetUp() override
	{
		SnapshotFixture::SetUp();
		disk_ = make_disk("sdc", 8, kDiskSectors, {{kPartStart, kPartSectors}});
		dev_ = sim::disk_bdev(disk_, GetParam().on_partition ? 1 : 0);
		sim::mount(dev_, GetParam().blk_size);
		id_ = start(dev_);
		ASSERT_EQ(id_, 1);
		lend_thread(id_);
		ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id_), 0);
		sim::TaskScope scope(client_);
		ASSERT_EQ(kapi_bdev_open_by_dev(KAPI_MKDEV(ZSV_CLONE_MAJOR, id_), &snapshot_file_), 0);
		snapshot_ = kapi_file_bdev(snapshot_file_);
		sim::disk_forget_seen_bios(disk_);
	}
	void TearDown() override
	{
		if (snapshot_file_) {
			sim::TaskScope scope(client_);
			kapi_bdev_fput(snapshot_file_);
		}
		SnapshotFixture::TearDown();
	}

	unsigned long long pages() const { return dev_->bd_nr_sectors / kSectorsPerBlock; }
	// The device's 4 KiB pages first .. first + count - 1 as they were at the freeze.
	std::vector<unsigned char> frozen(unsigned long long first, unsigned long long count) const
	{
		std::vector<unsigned char> out;
		for (unsigned long long p = first; p < first + count; p++) {
			const std::vector<unsigned char> page = original_block(dev_->bd_start_sect / kSectorsPerBlock + p);
			out.insert(out.end(), page.begin(), page.end());
		}
		return out;
	}
	kapi_blk_status_t read_pages(unsigned long long first, unsigned long long count, std::vector<unsigned char> &out)
	{
		out.assign(count * kBlock, 0);
		return sim::bdev_read(snapshot_, first * kSectorsPerBlock, out.data(), out.size());
	}
	// Snapshot reads that reached the disk, which are reads of the origin.
	std::vector<sim::SeenBio> disk_reads() const
	{
		std::vector<sim::SeenBio> reads;
		for (const sim::SeenBio &seen : sim::disk_seen_bios(disk_))
			if ((seen.opf & 0xff) == KAPI_REQ_OP_READ)
				reads.push_back(seen);
		return reads;
	}
	int forwarded_reads_left() { return atomic_read(&session(id_)->reading.count); }
	// An origin write of one page at page, on a thread of its own, that raises written when done.
	std::unique_ptr<sim::TaskThread> write_page_async(unsigned long long page, unsigned char value,
							  std::atomic<bool> *written, kapi_blk_status_t *status)
	{
		return std::make_unique<sim::TaskThread>(sim::task_create("writer"), [=, this] {
			*status = write_origin(dev_, page * kSectorsPerBlock, filled(value));
			*written = true;
		});
	}
	std::vector<unsigned char> raw_page(unsigned long long page)
	{
		std::vector<unsigned char> raw(kBlock);
		sim::disk_raw_read(disk_, (dev_->bd_start_sect + page * kSectorsPerBlock) * 512, raw.data(), raw.size());
		return raw;
	}

	gendisk *disk_ = nullptr;
	block_device *dev_ = nullptr;
	int id_ = 0;
	file *snapshot_file_ = nullptr;
	block_device *snapshot_ = nullptr;
};

TEST_P(SnapshotReads, ReadsOverUntouchedAndCopiedBlocksReturnTheFrozenImage)
{
	// Pages 3 and 4, page 40, and one sector inside page 20 change; for blocks smaller
	// than the page only the blocks under that sector are copied. Each write is the first
	// in its 64 KiB extent, so none copies more than it touches.
	ASSERT_EQ(write_origin(dev_, 3 * kSectorsPerBlock, filled(0x31, 2 * kBlock)), KAPI_BLK_STS_OK);
	ASSERT_EQ(write_origin(dev_, 40 * kSectorsPerBlock, filled(0x32)), KAPI_BLK_STS_OK);
	ASSERT_EQ(write_origin(dev_, 20 * kSectorsPerBlock + 1, filled(0x33, 512)), KAPI_BLK_STS_OK);
	ASSERT_EQ(write_origin(dev_, (pages() - 1) * kSectorsPerBlock, filled(0x34)), KAPI_BLK_STS_OK);
	sim::disk_forget_seen_bios(disk_);

	std::vector<unsigned char> bytes;
	ASSERT_EQ(read_pages(0, 32, bytes), KAPI_BLK_STS_OK);
	EXPECT_EQ(bytes, frozen(0, 32));
	// Untouched: pages 0-2, 5 up to the sector, after it up to 31; one bio each.
	const std::vector<sim::SeenBio> reads = disk_reads();
	ASSERT_EQ(reads.size(), 3u);
	EXPECT_EQ(reads[0].sector, dev_->bd_start_sect);
	EXPECT_EQ(reads[0].bytes, 3 * kBlock);
	EXPECT_EQ(reads[1].sector, dev_->bd_start_sect + 5 * kSectorsPerBlock);
	// Up to the first sector of the block under the changed sector.
	const kapi_sector_t changed_block_start =
		(20 * kSectorsPerBlock + 1) * 512 / GetParam().blk_size * GetParam().blk_size / 512;
	EXPECT_EQ(reads[1].bytes, (changed_block_start - 5 * kSectorsPerBlock) * 512);

	// The whole device from its second sector on, in reads of up to 1 MiB.
	const kapi_sector_t sectors = dev_->bd_nr_sectors;
	const std::vector<unsigned char> image = frozen(0, pages());
	for (kapi_sector_t sector = 1; sector < sectors;) {
		const kapi_sector_t n = std::min<kapi_sector_t>(kPagesPerBio * kSectorsPerBlock, sectors - sector);
		std::vector<unsigned char> got(n * 512);
		ASSERT_EQ(sim::bdev_read(snapshot_, sector, got.data(), got.size()), KAPI_BLK_STS_OK) << sector;
		ASSERT_TRUE(std::equal(got.begin(), got.end(), image.begin() + sector * 512)) << "read at sector " << sector;
		sector += n;
	}
	EXPECT_EQ(forwarded_reads_left(), 0);
	EXPECT_EQ(session_error(id_), "");
}

TEST_P(SnapshotReads, AnOriginWriteIntoAForwardedRunWaitsUntilTheRunIsRead)
{
	sim::completions_pause();
	std::vector<unsigned char> read_bytes;
	kapi_blk_status_t read_status = KAPI_BLK_STS_IOERR;
	sim::TaskThread reader(sim::task_create("reader"), [&] { read_status = read_pages(8, 16, read_bytes); });
	const kapi_sector_t run_start = dev_->bd_start_sect + 8 * kSectorsPerBlock;
	while (disk_reads().empty())
		std::this_thread::yield();
	ASSERT_EQ(disk_reads().size(), 1u);
	EXPECT_EQ(disk_reads()[0].sector, run_start);
	EXPECT_EQ(disk_reads()[0].bytes, 16 * kBlock) << "the run was not forwarded as one bio";

	std::atomic<bool> written{false};
	kapi_blk_status_t write_status = KAPI_BLK_STS_IOERR;
	sim::TaskThread writer(sim::task_create("writer"), [&] {
		write_status = write_origin(dev_, 16 * kSectorsPerBlock, filled(0x5a));
		written = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(written.load());
	// Not even the copy-out read of the old contents: the write waits at the interceptor.
	EXPECT_EQ(sim::disk_seen_bios(disk_).size(), 1u) << "the write went ahead of the forwarded read";
	std::vector<unsigned char> raw(kBlock);
	sim::disk_raw_read(disk_, (dev_->bd_start_sect + 16 * kSectorsPerBlock) * 512, raw.data(), raw.size());
	EXPECT_EQ(raw, frozen(16, 1));

	sim::completions_resume();
	reader.join();
	writer.join();
	EXPECT_EQ(read_status, KAPI_BLK_STS_OK);
	EXPECT_EQ(read_bytes, frozen(8, 16));
	EXPECT_EQ(write_status, KAPI_BLK_STS_OK);
	sim::disk_raw_read(disk_, (dev_->bd_start_sect + 16 * kSectorsPerBlock) * 512, raw.data(), raw.size());
	EXPECT_EQ(raw, filled(0x5a));
	std::vector<unsigned char> again;
	ASSERT_EQ(read_pages(16, 1, again), KAPI_BLK_STS_OK);
	EXPECT_EQ(again, frozen(16, 1)) << "the overwritten block was not copied out first";
	EXPECT_EQ(forwarded_reads_left(), 0);
}

// Reads of one block may be in flight together, each its own range: the origin write must
// wait for the last of them, not for the first to complete.
TEST_P(SnapshotReads, OverlappingForwardedReadsEachHoldBackOriginWritesToTheirBlocks)
{
	// The inner read stops on its way to the disk, already forwarded; the outer one completes.
	sim::SubmitterHold hold(disk_, sim::HoldPoint::before_table);
	std::vector<unsigned char> inner_bytes, outer_bytes;
	kapi_blk_status_t inner_status = KAPI_BLK_STS_IOERR;
	sim::TaskThread inner(sim::task_create("inner"), [&] { inner_status = read_pages(12, 8, inner_bytes); });
	hold.wait_held();
	ASSERT_EQ(read_pages(8, 16, outer_bytes), KAPI_BLK_STS_OK);
	EXPECT_EQ(outer_bytes, frozen(8, 16));
	EXPECT_EQ(forwarded_reads_left(), 1);

	// Into the inner run, at its last page, and next to it, outside both runs.
	std::atomic<bool> into_written{false}, beside_written{false};
	kapi_blk_status_t into_status = KAPI_BLK_STS_IOERR, beside_status = KAPI_BLK_STS_IOERR;
	auto into = write_page_async(19, 0x6b, &into_written, &into_status);
	auto beside = write_page_async(24, 0x6c, &beside_written, &beside_status);
	beside->join();
	EXPECT_EQ(beside_status, KAPI_BLK_STS_OK) << "a write outside every forwarded run was held back";
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(into_written.load()) << "the write went through while a read of its page was in flight";
	EXPECT_EQ(raw_page(19), frozen(19, 1));

	hold.release();
	inner.join();
	into->join();
	EXPECT_EQ(inner_status, KAPI_BLK_STS_OK);
	EXPECT_EQ(inner_bytes, frozen(12, 8)) << "a forwarded read returned a page's new contents";
	EXPECT_EQ(into_status, KAPI_BLK_STS_OK);
	EXPECT_EQ(raw_page(19), filled(0x6b));
	std::vector<unsigned char> again;
	ASSERT_EQ(read_pages(8, 17, again), KAPI_BLK_STS_OK);
	EXPECT_EQ(again, frozen(8, 17));
	EXPECT_EQ(forwarded_reads_left(), 0);
}

TEST_P(SnapshotReads, AReadAcrossTheDeviceEndFails)
{
	std::vector<unsigned char> bytes;
	EXPECT_EQ(read_pages(pages() - 1, 2, bytes), KAPI_BLK_STS_IOERR);
	EXPECT_TRUE(disk_reads().empty());
	ASSERT_EQ(read_pages(pages() - 2, 2, bytes), KAPI_BLK_STS_OK);
	EXPECT_EQ(bytes, frozen(pages() - 2, 2));
	EXPECT_EQ(forwarded_reads_left(), 0);
	EXPECT_EQ(session_error(id_), "");
}

const ReadCase kReadCases[] = {
	{"blocks_512_disk", 512, false},     {"blocks_1024_disk", 1024, false},
	{"blocks_4096_disk", 4096, false},   {"blocks_512_partition", 512, true},
	{"blocks_1024_partition", 1024, true}, {"blocks_4096_partition", 4096, true},
};

INSTANTIATE_TEST_SUITE_P(BlockSizes, SnapshotReads, ::testing::ValuesIn(kReadCases),
			 [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// A device whose size is not a whole number of blocks: its short last block is preserved
// like any other, and the snapshot shows it as it was at the freeze.
class ShortLastBlock : public SnapshotFixture {};

TEST_F(ShortLastBlock, IsCopiedOutBeforeItIsOverwritten)
{
	constexpr kapi_sector_t kWhole = 1024 * kSectorsPerBlock;
	constexpr unsigned kTailSectors = 3;
	gendisk *disk = make_disk("sdd", 8, kWhole + kTailSectors);
	const std::vector<unsigned char> tail = filled(0x3c, kTailSectors * 512);
	sim::disk_raw_write(disk, kWhole * 512, tail.data(), tail.size());
	block_device *origin = sim::disk_bdev(disk);
	int id = 0;
	ASSERT_NO_FATAL_FAILURE(start_first_served(origin, kBlock, &id));

	// The last whole block and the short one in one write, then the short one again.
	ASSERT_EQ(write_origin(origin, kWhole - kSectorsPerBlock, filled(0xe1, kBlock + kTailSectors * 512)), KAPI_BLK_STS_OK);
	ASSERT_EQ(write_origin(origin, kWhole + 1, filled(0xe2, 512)), KAPI_BLK_STS_OK);

	std::vector<unsigned char> expected = original_block(1023);
	expected.insert(expected.end(), tail.begin(), tail.end());
	EXPECT_EQ(read_snapshot(id, kWhole - kSectorsPerBlock, expected.size()), expected);
	EXPECT_EQ(read_snapshot(id, kWhole + 1, 512), filled(0x3c, 512));
	std::vector<unsigned char> raw(512);
	sim::disk_raw_read(disk, (kWhole + 1) * 512, raw.data(), raw.size());
	EXPECT_EQ(raw, filled(0xe2, 512));
	EXPECT_EQ(session_error(id), "");
}

} // namespace
} // namespace snaptest
