// image_copy_test.cpp: the image copy: sparse, checksummed, stoppable, failing cleanly on a
// bad read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/zsvctl/image_copy.h"
#include "tools/zsvctl/sha256.h"
#include "tests/tools/memory_source.h"
#include "tests/tools/temp_file.h"

namespace zsv {
namespace {

// 3 MiB and a half of zeros with data in five 4 KiB pieces: one at the start, a run of three
// and one at the very end.
std::vector<std::byte> mostly_zeros()
{
	// 3.5 units, 3670016 bytes, all zero to begin with.
	std::vector<std::byte> bytes(3 * kCopyUnit + kCopyUnit / 2);
	// The run begins 12 KiB into the second unit, so data and zeros meet inside one unit and holes
	// must be found per 4 KiB block. Each filled byte is between 1 and 251, never zero.
	for (std::size_t at : {std::size_t{0}, kCopyUnit + 3 * kHoleUnit, kCopyUnit + 4 * kHoleUnit, kCopyUnit + 5 * kHoleUnit,
			       bytes.size() - kHoleUnit})
		for (std::size_t i = 0; i < kHoleUnit; i++)
			bytes[at + i] = std::byte(static_cast<unsigned char>(i % 251 + 1));
	return bytes;
}

TEST(CopyImage, ZeroBlocksBecomeHolesAndTheChecksumCoversAll)
{
	const std::vector<std::byte> content = mostly_zeros();
	MemorySource source(content);
	TempFile image;
	std::ostringstream shown;
	Progress progress(shown, false, source.size(), steady_seconds);
	Result<CopySummary> copied = copy_image(source, image.fd, progress);
	ASSERT_TRUE(copied.ok()) << copied.error().message();
	EXPECT_TRUE(image.bytes() == content);
	EXPECT_EQ(copied.value().bytes, content.size());
	// The byte count covers the whole image, the written count just the blocks with data: 5 * 4096
	// = 20480 of 3670016.
	EXPECT_EQ(copied.value().written, 5 * kHoleUnit);
	Sha256 whole;
	// The zeros count too: the checksum must match one taken of the full contents, holes included.
	whole.update(content);
	EXPECT_EQ(copied.value().sha256, whole.hex_digest());
	struct stat st{};
	ASSERT_EQ(::fstat(image.fd, &st), 0);
	// st_blocks counts 512-byte units whatever the file system's block size. Half the image is a
	// loose bound that leaves room for how space is allocated.
	EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, content.size() / 2) << "the image must be sparse";
	EXPECT_EQ(shown.str(), "") << "no progress when not on a terminal";
}

TEST(CopyImage, AFailedReadOrAStopEndsTheCopyWithItsReason)
{
	MemorySource failing(mostly_zeros());
	// Offset 2097169 lies in the third unit; the expected message gives 2097152, where that unit
	// starts.
	failing.fail_at_ = 2 * kCopyUnit + 17;
	MemorySource stopped(mostly_zeros());
	// Set before the copy starts, so stopping does not depend on timing.
	std::atomic<bool> cancel{true};
	struct Case {
		const char *name;
		MemorySource &source;
		const std::atomic<bool> *cancel;
		const char *message;
	};
	const Case cases[] = {
		{"read error", failing, nullptr, "read zsv1 failed: error 5 (Input/output error): at byte 2097152"},
		{"cancelled", stopped, &cancel, "copy failed: error 125 (Operation canceled): interrupted"},
	};
	for (const Case &c : cases) {
		TempFile image;
		std::ostringstream shown;
		Progress progress(shown, false, c.source.size(), steady_seconds);
		Result<CopySummary> copied = copy_image(c.source, image.fd, progress, c.cancel);
		ASSERT_FALSE(copied.ok()) << c.name;
		EXPECT_EQ(copied.error().message(), c.message) << c.name;
	}
}

} // namespace
} // namespace zsv
