// agent_state_test.cpp: what a clean end of the agent leaves for the next one: taken up
// whole on the same loaded module, once; left alone on another load, with an unknown
// identity, or when not understood; a broken history stays broken. And the module's load
// identity as the kernel shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/client/device_transport.h"
#include "tools/zsvctl/agent_state.h"
#include "tests/tools/temp_dir.h"

namespace zsv {
namespace {

namespace fs = std::filesystem;

class AgentState : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_FALSE(temp_.path.empty()); }

	// An agent whose device 252:1 has changes in both windows, and whose 252:2 lost some.
	static ChangeAgent agent()
	{
		ChangeAgent agent("a1b2");
		agent.ingest({true, 0, {{252, 1, 0, 128}, {252, 2, 0, 8}}});
		agent.cut({"252:1", "", 0});
		agent.cut({"252:2", "", 0});
		agent.ingest({true, 0, {{252, 1, 1024, 8}}});
		agent.ingest({false, 0, {}});
		agent.cut({"252:1", "a1b2", 1}); // seen the loss: intact again from here
		agent.ingest({true, 0, {{252, 1, 4096, 8}}});
		return agent;
	}

	TempDir temp_;
	std::string dir_ = temp_.path;
};

TEST_F(AgentState, TakenUpWholeOnTheSameLoadOfTheModuleAndOnlyOnce)
{
	const ChangeAgent before = agent();
	ASSERT_TRUE(keep_agent_state(dir_, "boot/17", before).ok());
	std::optional<ChangeAgent> after = take_up_agent_state(dir_, "boot/17");
	ASSERT_TRUE(after);
	EXPECT_EQ(after->instance(), "a1b2");
	ASSERT_EQ(after->devices().size(), before.devices().size());
	for (const auto &[key, state] : before.devices()) {
		SCOPED_TRACE(key);
		const ChangeAgent::DeviceState &taken = after->devices().at(key);
		EXPECT_TRUE(taken.pending == state.pending);
		EXPECT_TRUE(taken.closed == state.closed);
		EXPECT_EQ(taken.epoch, state.epoch);
		EXPECT_EQ(taken.broken_through, state.broken_through);
		EXPECT_EQ(taken.intact(), state.intact());
	}
	EXPECT_TRUE(after->devices().at("252:1").intact());
	EXPECT_FALSE(after->devices().at("252:2").intact()) << "a loss its predecessor heard";
	EXPECT_EQ(after->devices().at("252:1").closed.size(), 2u);
	EXPECT_EQ(after->cut({"252:2", "a1b2", 1}).reason, "the driver reported lost change records");
	EXPECT_FALSE(take_up_agent_state(dir_, "boot/17")) << "taken up once";
	EXPECT_TRUE(fs::is_empty(dir_)) << "nothing of it is left";
}

TEST_F(AgentState, LeftAloneUnlessItIsTheSameLoadAndUnderstood)
{
	struct Case {
		const char *what;
		std::string kept_on, taken_on;
		std::string replaced; // the state file's text instead of what was kept; empty: as kept
	};
	const Case cases[] = {
		{"another load of the module", "boot/17", "boot/18", ""},
		{"an identity unknown at the start", "boot/17", "", ""},
		{"a damaged state", "boot/17", "boot/17", "zsv-agent-state 1\nmodule boot/17\ninstance a1b2\ndevice 252:1 x 0 0 1\n"},
		{"a window missing", "boot/17", "boot/17", "zsv-agent-state 1\nmodule boot/17\ninstance a1b2\ndevice 252:1 3 0 0 4\n"},
		{"another format", "boot/17", "boot/17", "zsv-agent-state 2\nmodule boot/17\ninstance a1b2\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_TRUE(keep_agent_state(dir_, c.kept_on, agent()).ok());
		if (!c.replaced.empty())
			std::ofstream(kept_state_path(dir_)) << c.replaced;
		EXPECT_FALSE(take_up_agent_state(dir_, c.taken_on));
		EXPECT_TRUE(fs::is_empty(dir_)) << "removed, so that no later agent takes it up";
	}
	ASSERT_TRUE(keep_agent_state(dir_, "", agent()).ok());
	EXPECT_TRUE(fs::is_empty(dir_)) << "without an identity no later agent could tell: nothing is kept";
}

TEST(ModuleLoadIdentity, TheBootAndTheInodeOfTheModulesSysfsFolder)
{
	TempDir temp;
	const fs::path &root = temp.path;
	ASSERT_FALSE(root.empty());
	fs::create_directories(root / "proc/sys/kernel/random");
	std::ofstream(root / "proc/sys/kernel/random/boot_id") << "3e6be9de-8139-11d1-9106-a43f08d823a6\n";
	EXPECT_EQ(module_load_identity(root / "proc", root / "sys"), "") << "the module is not loaded";
	fs::create_directories(root / "sys/module/zsvdriver");
	const std::string first = module_load_identity(root / "proc", root / "sys");
	// A reload makes the folder anew; keep the old one so that its inode is not reused.
	fs::rename(root / "sys/module/zsvdriver", root / "sys/module/old");
	fs::create_directories(root / "sys/module/zsvdriver");
	const std::string second = module_load_identity(root / "proc", root / "sys");
	EXPECT_TRUE(first.starts_with("3e6be9de-8139-11d1-9106-a43f08d823a6/")) << first;
	EXPECT_NE(first, second);
	EXPECT_EQ(second, module_load_identity(root / "proc", root / "sys")) << "the same load, the same identity";
}

} // namespace
} // namespace zsv
