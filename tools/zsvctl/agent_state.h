// agent_state.h: what an agent that ends cleanly leaves for the next one. The driver keeps
// queueing change records while no agent runs, and tells a loss (records it dropped, as at
// the close of the last handle on its control device) at the next fetch; so a history
// survives an agent's restart exactly when the module stayed loaded meanwhile (the same
// loaded instance: its records were kept) and the agent had taken in everything it
// fetched. A clean end writes the agent's instance and every device's windows with the
// module's load identity; the next agent takes them up only on that same loaded module,
// and removes them as it does, so that they are taken up once. An agent that died leaves
// none (what it fetched last is gone with it), and the next one starts a new instance.
#pragma once
#include <optional>
#include <string>

#include "tools/client/result.h"
#include "tools/zsvctl/change_agent.h"

namespace zsv {

std::string kept_state_path(const std::string &state_dir);

// Writes agent's state for the next agent on the module loaded as module_instance; nothing
// when that identity is unknown (empty), since then no later agent could tell it is the same.
Result<void> keep_agent_state(const std::string &state_dir, const std::string &module_instance,
			      const ChangeAgent &agent);

// The agent left on the module loaded as module_instance, or nothing (none left, another
// load of the module, unknown identity, a state not understood); the state is removed either way.
std::optional<ChangeAgent> take_up_agent_state(const std::string &state_dir, const std::string &module_instance);

} // namespace zsv
