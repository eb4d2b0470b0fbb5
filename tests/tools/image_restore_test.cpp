// image_restore_test.cpp: an image written back onto a target that held other data: the
// target then reads as the image, data runs are written, zero runs are zeroed (deallocated
// where the file system can), and a cancelled restore stops between units.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/zsvctl/image_restore.h"
#include "tests/tools/memory_source.h"
#include "tests/tools/temp_file.h"

namespace zsv {
namespace {

class ImageRestore : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_GE(target_.fd, 0); }
	// The target as it was before: every byte 0xff, size bytes.
	void fill_target(std::size_t size)
	{
		std::vector<std::byte> old(size, std::byte{0xff});
		ASSERT_EQ(::pwrite(target_.fd, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
	}
	std::vector<std::byte> target_bytes(std::size_t size)
	{
		std::vector<std::byte> bytes(size);
		EXPECT_EQ(::pread(target_.fd, bytes.data(), size, 0), static_cast<ssize_t>(size));
		return bytes;
	}

	TempFile target_;
};

TEST_F(ImageRestore, TheTargetReadsAsTheImageWithOnlyItsDataWritten)
{
	// 3 MiB and a bit: data in the first 8 KiB, at 1 MiB + 4 KiB, and in the short last piece
	const std::size_t size = 3 * kCopyUnit + 1536;
	std::vector<std::byte> image(size);
	for (std::size_t i = 0; i < 8192; i++)
		image[i] = std::byte{static_cast<unsigned char>(i * 7 + 1)};
	for (std::size_t i = kCopyUnit + 4096; i < kCopyUnit + 3 * 4096; i++)
		image[i] = std::byte{0x5a};
	image[size - 1] = std::byte{1};
	fill_target(size);
	MemorySource source(image);
	std::ostringstream quiet;
	Progress progress(quiet, false, size, steady_seconds);
	Result<RestoreSummary> restored = restore_image(source, target_.fd, target_.path, progress);
	ASSERT_TRUE(restored.ok()) << restored.error().message();
	EXPECT_EQ(target_bytes(size), image);
	EXPECT_EQ(restored.value().bytes, size);
	EXPECT_EQ(restored.value().written, 8192u + 2 * 4096u + 1536u);
	EXPECT_EQ(restored.value().zeroed, size - restored.value().written);
	EXPECT_EQ(restored.value().deallocated, restored.value().zeroed) << "a regular file of /tmp can punch holes";
	struct stat st{};
	ASSERT_EQ(::fstat(target_.fd, &st), 0);
	EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, size) << "the zeroed ranges hold no blocks";
}

TEST_F(ImageRestore, ACancelledRestoreStopsWithECANCELED)
{
	const std::size_t size = 2 * kCopyUnit;
	fill_target(size);
	MemorySource source(std::vector<std::byte>(size, std::byte{3}));
	std::ostringstream quiet;
	Progress progress(quiet, false, size, steady_seconds);
	const std::atomic<bool> cancel{true};
	Result<RestoreSummary> restored = restore_image(source, target_.fd, target_.path, progress, &cancel);
	ASSERT_FALSE(restored.ok());
	EXPECT_EQ(restored.error().error, ECANCELED);
	EXPECT_EQ(target_bytes(size), std::vector<std::byte>(size, std::byte{0xff})) << "nothing may be written";
}

} // namespace
} // namespace zsv
