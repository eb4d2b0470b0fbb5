// agent_state.cpp: a text file "agent.state" ("zsv-agent-state 1", the module's identity,
// the agent's instance, one line per device: its key, epoch, the epoch its chains are
// broken through, whether a loss came since its last cut, and its count of closed windows)
// and each device's windows as change maps beside it.
#include "tools/zsvctl/agent_state.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tools/zsvctl/replace_file.h"

namespace zsv {
namespace {

namespace fs = std::filesystem;

constexpr const char *kMagic = "zsv-agent-state 1";

std::string window_path(const std::string &state_dir, const std::string &device, const std::string &window)
{
	return kept_state_path(state_dir) + "." + device + "." + window + ".map";
}

std::string closed_window(std::size_t i) { return "closed-" + std::to_string(i); }

// The state file and every window beside it, also those a damaged state file does not name.
void remove_kept(const std::string &state_dir)
{
	const std::string prefix = fs::path(kept_state_path(state_dir)).filename().string();
	std::error_code error;
	for (const fs::directory_entry &entry : fs::directory_iterator(state_dir, error))
		if (entry.path().filename().string().starts_with(prefix))
			fs::remove(entry.path(), error);
}

} // namespace

std::string kept_state_path(const std::string &state_dir) { return state_dir + "/agent.state"; }

Result<void> keep_agent_state(const std::string &state_dir, const std::string &module_instance,
			      const ChangeAgent &agent)
{
	if (module_instance.empty())
		return {};
	// The maps first: a state file names only windows that are on disk whole.
	for (const auto &[device, state] : agent.devices()) {
		if (Result<void> saved = state.pending.save(window_path(state_dir, device, "pending")); !saved.ok())
			return saved;
		for (std::size_t i = 0; i < state.closed.size(); i++)
			if (Result<void> saved = state.closed[i].save(window_path(state_dir, device, closed_window(i)));
			    !saved.ok())
				return saved;
	}
	return replace_file(kept_state_path(state_dir), [&](std::ostream &out) {
		out << kMagic << "\nmodule " << module_instance << "\ninstance " << agent.instance() << '\n';
		for (const auto &[device, state] : agent.devices())
			out << "device " << device << ' ' << state.epoch << ' ' << state.broken_through << ' '
			    << (state.lost_since_cut ? 1 : 0) << ' ' << state.closed.size() << '\n';
	});
}

std::optional<ChangeAgent> take_up_agent_state(const std::string &state_dir, const std::string &module_instance)
{
	std::ifstream in(kept_state_path(state_dir));
	if (!in)
		return std::nullopt;
	std::string magic, line, word, module, instance;
	std::getline(in, magic);
	std::getline(in, line);
	std::istringstream(line) >> word >> module;
	std::getline(in, line);
	std::istringstream(line) >> word >> instance;
	std::map<std::string, ChangeAgent::DeviceState> devices;
	bool readable = magic == kMagic && !module.empty() && !instance.empty();
	while (readable && std::getline(in, line)) {
		std::istringstream words(line);
		std::string device;
		ChangeAgent::DeviceState state;
		int lost = 0;
		std::size_t closed = 0;
		readable = words >> word >> device >> state.epoch >> state.broken_through >> lost >> closed &&
			   word == "device" && closed <= ChangeAgent::kKeptWindows;
		state.lost_since_cut = lost == 1;
		Result<ChangeMap> pending = ChangeMap::load(window_path(state_dir, device, "pending"));
		readable = readable && pending.ok();
		if (readable)
			state.pending = std::move(pending).value();
		for (std::size_t i = 0; readable && i < closed; i++) {
			Result<ChangeMap> window = ChangeMap::load(window_path(state_dir, device, closed_window(i)));
			readable = window.ok();
			if (readable)
				state.closed.push_back(std::move(window).value());
		}
		devices[device] = std::move(state);
	}
	remove_kept(state_dir);
	if (!readable || module_instance.empty() || module != module_instance)
		return std::nullopt;
	return ChangeAgent(instance, std::move(devices));
}

} // namespace zsv
