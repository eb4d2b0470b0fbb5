// device_transport_test.cpp: opening the real control device node: the node is made when
// missing (character device 120:0, mode 0600), and anything else at the path is refused
// before a command could reach it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tools/device_transport.h"

namespace zsv {
namespace {

// Whether this machine's kernel has a driver on the control major.
bool control_major_registered()
{
	std::ifstream devices("/proc/devices");
	std::string line;
	while (std::getline(devices, line))
		if (line == "120 zsvdriver")
			return true;
	return false;
}

struct DeviceTransport : ::testing::Test {
	std::string dir;

	void SetUp() override
	{
		std::string pattern = ::testing::TempDir() + "zsvnodeXXXXXX";
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		dir = pattern;
	}
	void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(DeviceTransport, CreatesTheMissingNode)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "making a device node needs root";
	std::string path = dir + "/zsvdriver";
	mode_t umask_before = umask(0077 | 0200); // a umask that would strip the owner's write bit
	Result<std::unique_ptr<Transport>> opened = open_control_node(path);
	umask(umask_before);

	struct stat st{};
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	EXPECT_EQ(major(st.st_rdev), 120u);
	EXPECT_EQ(minor(st.st_rdev), 0u);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	if (control_major_registered()) {
		EXPECT_TRUE(opened.ok()) << opened.error().message();
	} else {
		ASSERT_FALSE(opened.ok());
		EXPECT_EQ(opened.error().message(), "open " + path +
							    " failed: error 6 (No such device or address): the zsvdriver "
							    "module is not loaded");
	}
}

TEST_F(DeviceTransport, RefusesWhatIsNotTheControlDevice)
{
	std::string regular = dir + "/regular";
	std::ofstream(regular) << "not a device";
	struct Case {
		std::string path;
		std::string message;
	};
	const Case cases[] = {
		{regular, "open " + regular +
				  " failed: error 25 (Inappropriate ioctl for device): not the zsvdriver control device "
				  "(character device 120:0)"},
		{"/dev/null", "open /dev/null failed: error 25 (Inappropriate ioctl for device): not the zsvdriver "
			      "control device (character device 120:0)"},
		{dir + "/missing/zsvdriver", "create " + dir + "/missing/zsvdriver failed: error 2 (No such file or directory)"},
	};
	for (const Case &c : cases) {
		Result<std::unique_ptr<Transport>> opened = open_control_node(c.path);
		ASSERT_FALSE(opened.ok()) << c.path;
		EXPECT_EQ(opened.error().message(), c.message);
	}
}

} // namespace
} // namespace zsv
