// verify_image_test.cpp: "zsvctl verify IMAGE" against the checksum file a backup left:
// a sound image passes, one changed byte or a missing checksum file fails in one line; with
// --json the result is one object on stdout either way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include "tools/zsvctl/checksum_file.h"
#include "tools/zsvctl/sha256.h"
#include "tools/zsvctl/zsvctl_cli.h"

namespace zsv {
namespace {

TEST(VerifyImage, ComparesTheImageWithItsChecksumFile)
{
	char name[] = "/tmp/zsv-verify-XXXXXX";
	const int fd = ::mkstemp(name);
	ASSERT_GE(fd, 0);
	const std::string image = name;
	std::vector<std::byte> bytes(3 << 20, std::byte{0x5a});
	ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
	Sha256 hash;
	hash.update(bytes);
	const std::string digest = hash.hex_digest();
	ASSERT_TRUE(write_checksum_file(image, digest).ok());

	auto verify = [&](std::string &out, std::string &err, bool json = false) {
		std::ostringstream o, e;
		std::vector<std::string> args{"verify", image};
		if (json)
			args.push_back("--json");
		const int code = run_zsvctl(args, {}, o, e);
		out = o.str();
		err = e.str();
		return code;
	};
	std::string out, err;
	EXPECT_EQ(verify(out, err), kExitOk);
	EXPECT_EQ(out, image + ": OK (sha256 " + digest + ")\n");
	EXPECT_EQ(err, "");
	EXPECT_EQ(verify(out, err, true), kExitOk);
	EXPECT_EQ(out, "{\"result\":\"ok\",\"image\":\"" + image + "\",\"against\":\"" + image + ".sha256\",\"sha256\":\"" +
			       digest + "\"}\n");
	EXPECT_EQ(err, "");

	// One byte changed in the middle of the second MiB.
	const std::byte changed{0x5b};
	ASSERT_EQ(::pwrite(fd, &changed, 1, (1 << 20) + 12345), 1);
	std::vector<std::byte> now = bytes;
	now[(1 << 20) + 12345] = changed;
	Sha256 actual;
	actual.update(now);
	EXPECT_EQ(verify(out, err), kExitFailure);
	EXPECT_EQ(out, "");
	const std::string mismatch = "zsvctl: " + image + " does not match " + image + ".sha256 (sha256 " +
				     actual.hex_digest() + ", recorded " + digest + ")\n";
	EXPECT_EQ(err, mismatch);
	EXPECT_EQ(verify(out, err, true), kExitFailure);
	EXPECT_EQ(out, "{\"result\":\"failed\",\"image\":\"" + image + "\",\"against\":\"" + image + ".sha256\"}\n");
	EXPECT_EQ(err, mismatch);

	::unlink(checksum_path(image).c_str());
	EXPECT_EQ(verify(out, err), kExitFailure);
	EXPECT_EQ(err, "zsvctl: read " + image + ".sha256 failed: error 2 (No such file or directory): no checksum "
		       "file beside the image\n");
	::close(fd);
	::unlink(name);
}

} // namespace
} // namespace zsv
