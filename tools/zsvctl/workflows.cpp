// workflows.cpp: the table of the real subcommands, and the defaults of their options.
#include "tools/zsvctl/workflows.h"

#include "tools/zsvctl/agent.h"
#include "tools/zsvctl/subcommands.h"

namespace zsv {

Workflows system_workflows()
{
	return {snapshot_command, backup_command, verify_command, mount_command, agent_command, restore_command};
}

std::string agent_state_dir(const std::string &given) { return given.empty() ? kDefaultStateDir : given; }

std::string cow_default(const std::string &cow, const std::string &image)
{
	return cow.empty() ? image + ".cow" : cow;
}

} // namespace zsv
