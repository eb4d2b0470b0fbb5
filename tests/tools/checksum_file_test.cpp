// checksum_file_test.cpp: the checksum file beside an image, as sha256sum writes and reads it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "tools/zsvctl/checksum_file.h"
#include "tests/tools/temp_file.h"

namespace zsv {
namespace {

// Writes a checksum file for a temporary image, reads the digest back, then overwrites and finally
// deletes the file to reach both refusals.
TEST(ChecksumFile, IsWhatSha256sumReadsAndRefusesAnythingElse)
{
	TempFile image;
	const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"; // of "abc"
	ASSERT_TRUE(write_checksum_file(image.path, digest).ok());
	std::ifstream written(checksum_path(image.path));
	std::string line;
	std::getline(written, line);
	// Two spaces separate digest and name in sha256sum's text form. The name carries no directory,
	// so a check has to run from the image's own directory.
	EXPECT_EQ(line, digest + "  " + image.path.substr(5)); // the name without "/tmp/"
	Result<std::string> read = read_checksum_file(image.path);
	ASSERT_TRUE(read.ok()) << read.error().message();
	EXPECT_EQ(read.value(), digest);

	// Opening without append truncates the file, so the good line is gone before the second read.
	std::ofstream(checksum_path(image.path)) << "not-a-digest  x\n";
	Result<std::string> bad = read_checksum_file(image.path);
	ASSERT_FALSE(bad.ok());
	EXPECT_EQ(bad.error().detail, "not a SHA-256 checksum file");
	::unlink(checksum_path(image.path).c_str());
	// Absence has its own detail text, so a caller can tell it from a malformed file.
	Result<std::string> missing = read_checksum_file(image.path);
	ASSERT_FALSE(missing.ok());
	EXPECT_EQ(missing.error().detail, "no checksum file beside the image");
}

} // namespace
} // namespace zsv
