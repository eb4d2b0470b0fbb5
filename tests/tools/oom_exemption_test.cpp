// oom_exemption_test: the process that asks is never chosen by the OOM killer afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/zsvctl/oom_exemption.h"

namespace {

// Whether this process holds CAP_SYS_RESOURCE, which lowering the score needs.
bool may_lower_oom_score()
{
	constexpr unsigned kCapSysResource = 24;
	std::ifstream status("/proc/self/status");
	// CapEff is a hexadecimal mask with one bit per capability: 0000000001000000 shifted right by
	// 24 gives 1.
	for (std::string line; std::getline(status, line);)
		if (line.rfind("CapEff:", 0) == 0)
			return (std::stoull(line.substr(7), nullptr, 16) >> kCapSysResource) & 1;
	return false;
}

std::string oom_score_adj(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/oom_score_adj");
	std::string value;
	in >> value;
	return value;
}

TEST(OomExemption, TheCallingProcessGetsMinus1000AndItsParentKeepsItsOwn)
{
	if (!may_lower_oom_score())
		GTEST_SKIP() << "lowering oom_score_adj needs CAP_SYS_RESOURCE";
	const std::string parent_before = oom_score_adj(::getpid());
	// The score is lowered in a child because it would otherwise stay with the test runner for the
	// rest of its life.
	const pid_t child = ::fork();
	ASSERT_GE(child, 0);
	// The child reports through its exit status, and _exit keeps it from running the runner's exit
	// handlers or flushing copied buffers.
	if (child == 0) {
		const bool ok = zsv::exempt_from_oom_killer().ok() && oom_score_adj(::getpid()) == "-1000";
		::_exit(ok ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	// A child ended by a signal has no exit status to trust, so WIFEXITED is checked first.
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(oom_score_adj(::getpid()), parent_before);
}

} // namespace
