// image_copy_test.cpp: the image copy (sparse, checksummed, stoppable, failing cleanly on
// a bad read), SHA-256 against the standard's own examples, the checksum file and the
// progress line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/checksum_file.h"
#include "tools/image_copy.h"
#include "tools/sha256.h"

namespace zsv {
namespace {

// A device stand-in in memory, which can fail at one offset.
class MemorySource final : public ByteSource {
public:
	explicit MemorySource(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
	std::uint64_t size() const override { return bytes_.size(); }
	Result<void> read(std::uint64_t offset, std::span<std::byte> out) override
	{
		if (offset <= fail_at_ && fail_at_ < offset + out.size())
			return ClientError{"read zsv1", 5, "at byte " + std::to_string(offset)};
		std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
		return {};
	}
	std::uint64_t fail_at_ = ~0ULL;

private:
	std::vector<std::byte> bytes_;
};

std::string sha256_of(std::string_view text)
{
	Sha256 hash;
	hash.update(std::as_bytes(std::span(text.data(), text.size())));
	return hash.hex_digest();
}

TEST(Sha256, MatchesTheStandardsExamples)
{
	struct Case {
		std::string input;
		const char *digest;
	};
	const Case cases[] = {
		{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
		{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
		{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(sha256_of(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(Sha256, PiecesHashAsTheWhole)
{
	const std::string text(1000, 'x');
	for (std::size_t cut : {1u, 55u, 56u, 63u, 64u, 65u, 999u}) {
		Sha256 hash;
		hash.update(std::as_bytes(std::span(text.data(), cut)));
		hash.update(std::as_bytes(std::span(text.data() + cut, text.size() - cut)));
		EXPECT_EQ(hash.hex_digest(), sha256_of(text)) << "cut at " << cut;
	}
}

struct TempFile {
	std::string path;
	int fd;
	TempFile()
	{
		char name[] = "/tmp/zsv-copy-XXXXXX";
		fd = ::mkstemp(name);
		path = name;
	}
	~TempFile()
	{
		::close(fd);
		::unlink(path.c_str());
	}
	std::vector<std::byte> bytes() const
	{
		struct stat st{};
		::fstat(fd, &st);
		std::vector<std::byte> out(static_cast<std::size_t>(st.st_size));
		EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
		return out;
	}
};

// 3 MiB and a half of zeros with data in five 4 KiB pieces: one at the start, a run of three
// and one at the very end.
std::vector<std::byte> mostly_zeros()
{
	std::vector<std::byte> bytes(3 * kCopyUnit + kCopyUnit / 2);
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
	EXPECT_EQ(copied.value().written, 5 * kHoleUnit);
	Sha256 whole;
	whole.update(content);
	EXPECT_EQ(copied.value().sha256, whole.hex_digest());
	struct stat st{};
	ASSERT_EQ(::fstat(image.fd, &st), 0);
	EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, content.size() / 2) << "the image must be sparse";
	EXPECT_EQ(shown.str(), "") << "no progress when not on a terminal";
}

TEST(CopyImage, AFailedReadOrAStopEndsTheCopyWithItsReason)
{
	MemorySource failing(mostly_zeros());
	failing.fail_at_ = 2 * kCopyUnit + 17;
	MemorySource stopped(mostly_zeros());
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

TEST(ChecksumFile, IsWhatSha256sumReadsAndRefusesAnythingElse)
{
	TempFile image;
	const std::string digest = sha256_of("abc");
	ASSERT_TRUE(write_checksum_file(image.path, digest).ok());
	std::ifstream written(checksum_path(image.path));
	std::string line;
	std::getline(written, line);
	EXPECT_EQ(line, digest + "  " + image.path.substr(5)); // the name without "/tmp/"
	Result<std::string> read = read_checksum_file(image.path);
	ASSERT_TRUE(read.ok()) << read.error().message();
	EXPECT_EQ(read.value(), digest);

	std::ofstream(checksum_path(image.path)) << "not-a-digest  x\n";
	Result<std::string> bad = read_checksum_file(image.path);
	ASSERT_FALSE(bad.ok());
	EXPECT_EQ(bad.error().detail, "not a SHA-256 checksum file");
	::unlink(checksum_path(image.path).c_str());
	Result<std::string> missing = read_checksum_file(image.path);
	ASSERT_FALSE(missing.ok());
	EXPECT_EQ(missing.error().detail, "no checksum file beside the image");
}

TEST(ProgressLine, ShowsBytesShareRateAndTimeLeft)
{
	struct Case {
		std::uint64_t done, total;
		double seconds;
		const char *line;
	};
	constexpr std::uint64_t MiB = 1 << 20;
	const Case cases[] = {
		{0, 4096 * MiB, 0, "0 B / 4.0 GiB  0%  0 B/s  ETA --:--"},
		{1024 * MiB, 4096 * MiB, 8, "1.0 GiB / 4.0 GiB  25%  128.0 MiB/s  ETA 0:24"},
		{512, 1536, 1, "512 B / 1.5 KiB  33%  512 B/s  ETA 0:02"},
		{MiB, 8192 * MiB, 1, "1.0 MiB / 8.0 GiB  0%  1.0 MiB/s  ETA 2:16:31"},
		{4096 * MiB, 4096 * MiB, 32, "4.0 GiB / 4.0 GiB  100%  128.0 MiB/s  ETA 0:00"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(format_progress(c.done, c.total, c.seconds), c.line);
}

double fake_clock_now = 0;
double fake_clock() { return fake_clock_now; }

TEST(ProgressLine, OnATerminalRedrawsInPlaceAtMostFourTimesASecond)
{
	std::ostringstream shown;
	fake_clock_now = 100;
	Progress progress(shown, true, 4096, fake_clock);
	fake_clock_now = 101;
	progress.advance(1024);
	fake_clock_now = 101.1; // too soon for another redraw
	progress.advance(2048);
	fake_clock_now = 102;
	progress.advance(4096);
	progress.finish();
	EXPECT_EQ(shown.str(), "\r1.0 KiB / 4.0 KiB  25%  1.0 KiB/s  ETA 0:03   "
			       "\r4.0 KiB / 4.0 KiB  100%  2.0 KiB/s  ETA 0:00   "
			       "\r4.0 KiB / 4.0 KiB  100%  2.0 KiB/s  ETA 0:00   \n");
}

} // namespace
} // namespace zsv
