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

#include "tools/client/device_transport.h"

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
	std::string loaded;     // a /proc/devices of a kernel with the module
	std::string not_loaded; // and of one without it

	void SetUp() override
	{
		std::string pattern = ::testing::TempDir() + "zsvnodeXXXXXX";
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		dir = pattern;
		loaded = dir + "/devices-loaded";
		not_loaded = dir + "/devices-not-loaded";
		std::ofstream(loaded) << "Character devices:\n  1 mem\n120 zsvdriver\n\nBlock devices:\n  7 loop\n";
		// a block major of that number and name is not the control device
		std::ofstream(not_loaded) << "Character devices:\n  1 mem\n\nBlock devices:\n120 zsvdriver\n";
	}
	void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(DeviceTransport, CreatesTheMissingNode)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "making a device node needs root";
	std::string path = dir + "/zsvdriver";
	mode_t umask_before = umask(0077 | 0200); // a umask that would strip the owner's write bit
	Result<std::unique_ptr<Transport>> opened = open_control_node(path, loaded);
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
		Result<std::unique_ptr<Transport>> opened = open_control_node(c.path, loaded);
		ASSERT_FALSE(opened.ok()) << c.path;
		EXPECT_EQ(opened.error().message(), c.message);
	}
}

TEST_F(DeviceTransport, WithoutTheModuleNothingIsCreated)
{
	std::string path = dir + "/zsvdriver";
	Result<std::unique_ptr<Transport>> opened = open_control_node(path, not_loaded);
	ASSERT_FALSE(opened.ok());
	EXPECT_EQ(opened.error().message(),
		  "open " + path + " failed: error 6 (No such device or address): the zsvdriver module is not loaded");
	struct stat st{};
	EXPECT_NE(lstat(path.c_str(), &st), 0) << "a node was left behind";
}

TEST_F(DeviceTransport, TheModuleIsLoadedWhenProcDevicesListsItsCharacterMajor)
{
	EXPECT_TRUE(driver_loaded(loaded));
	EXPECT_FALSE(driver_loaded(not_loaded));
	EXPECT_TRUE(driver_loaded(dir + "/no-such-file")) << "what cannot be read must not refuse the driver";
}

} // namespace
} // namespace zsv
