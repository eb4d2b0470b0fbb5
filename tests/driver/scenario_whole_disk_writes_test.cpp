// scenario_whole_disk_writes_test.cpp: writes through the whole disk of a snapshotted
// partition, on both disk kinds. A write that starts before the partition, ends after it or
// spans it overwrites only the partition's blocks it covers, and each of them is preserved
// first: the snapshot still reads the frozen image, block for block.
#include "snapshot_client.h"

#include "driver/interposer.h"

namespace snaptest {
namespace {

// sdd: 3 MiB, the snapshotted partition 512 KiB at [2048, 3072), another one after it.
constexpr kapi_sector_t kDiskSectors = 6144;
constexpr kapi_sector_t kPartStart = 2048;
constexpr kapi_sector_t kPartSectors = 1024;

struct WholeDiskWrite {
	const char *name;
	kapi_sector_t sector; // on the whole disk
	kapi_sector_t sectors;
};

struct DiskKindCase {
	const char *name;
	sim::DiskKind kind;
};

void PrintTo(const WholeDiskWrite &w, std::ostream *os) { *os << w.name; }
void PrintTo(const DiskKindCase &c, std::ostream *os) { *os << c.name; }

class WholeDiskWrites : public SnapshotFixture,
			public ::testing::WithParamInterface<std::tuple<DiskKindCase, WholeDiskWrite>> {
protected:
	void SetUp() override
	{
		SnapshotFixture::SetUp();
		// Where the interceptor hands a multi-queue disk's bios on, as the client registers it.
		default_request_fn = sim::blk_mq_submit_bio;
		disk_ = make_disk("sdd", 8, kDiskSectors, {{kPartStart, kPartSectors}, {kPartStart + kPartSectors, 2048}},
				  std::get<0>(GetParam()).kind);
		part_ = sim::disk_bdev(disk_, 1);
		sim::mount(part_, kBlock);
		id_ = start(part_);
		ASSERT_EQ(id_, 1);
		lend_thread(id_);
		ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id_), 0);
	}

	void TearDown() override
	{
		SnapshotFixture::TearDown();
		default_request_fn = nullptr;
	}

	gendisk *disk_ = nullptr;
	block_device *part_ = nullptr;
	int id_ = 0;
};

TEST_P(WholeDiskWrites, PreserveEveryPartitionBlockTheyCover)
{
	const WholeDiskWrite &w = std::get<1>(GetParam());
	ASSERT_EQ(write_origin(sim::disk_bdev(disk_), w.sector, filled(0xc7, w.sectors * 512)), KAPI_BLK_STS_OK);

	const kapi_sector_t first = std::max(w.sector, kPartStart) - kPartStart;
	const kapi_sector_t end = std::min(w.sector + w.sectors, kPartStart + kPartSectors) - kPartStart;
	std::vector<unsigned char> live(kBlock);
	for (kapi_sector_t s = 0; s < kPartSectors; s += kSectorsPerBlock) {
		const unsigned long long disk_blk = (kPartStart + s) / kSectorsPerBlock;
		EXPECT_EQ(read_snapshot(id_, s, kBlock), original_block(disk_blk)) << "partition sector " << s;
		sim::disk_raw_read(disk_, (kPartStart + s) * 512, live.data(), live.size());
		const bool written = s >= first && s < end;
		EXPECT_EQ(live, written ? filled(0xc7) : original_block(disk_blk)) << "partition sector " << s;
	}
	EXPECT_EQ(session_error(id_), "");
}

const DiskKindCase kDiskKinds[] = {{"multi_queue", sim::DiskKind::multi_queue}, {"bio_based", sim::DiskKind::bio_based}};

const WholeDiskWrite kWrites[] = {
	{"starts_before", kPartStart - kSectorsPerBlock, 2 * kSectorsPerBlock},
	{"ends_after", kPartStart + kPartSectors - kSectorsPerBlock, 2 * kSectorsPerBlock},
	{"spans", kPartStart - kSectorsPerBlock, kPartSectors + 2 * kSectorsPerBlock},
};

INSTANTIATE_TEST_SUITE_P(Cases, WholeDiskWrites, ::testing::Combine(::testing::ValuesIn(kDiskKinds), ::testing::ValuesIn(kWrites)),
			 [](const auto &info) {
				 return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
			 });

} // namespace
} // namespace snaptest
