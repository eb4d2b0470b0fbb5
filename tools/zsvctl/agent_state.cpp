// agent_state.cpp: a text file "agent.state" ("zsv-agent-state 1", the module's identity,
// the agent's instance, one line per device: its key, epoch and whether its history is
// intact) and each device's two windows as change maps beside it.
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

std::string window_path(const std::string &state_dir, const std::string &device, const char *window)
{
	return kept_state_path(state_dir) + "." + device + "." + window + ".map";
}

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
		if (Result<void> saved = state.previous.save(window_path(state_dir, device, "previous")); !saved.ok())
			return saved;
	}
	return replace_file(kept_state_path(state_dir), [&](std::ostream &out) {
		out << kMagic << "\nmodule " << module_instance << "\ninstance " << agent.instance() << '\n';
		for (const auto &[device, state] : agent.devices())
			out << "device " << device << ' ' << state.epoch << ' ' << (state.intact(agent) ? 1 : 0) << '\n';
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
	std::vector<std::string> keys;
	std::vector<std::pair<std::uint64_t, bool>> windows;
	bool readable = magic == kMagic && !module.empty() && !instance.empty();
	while (readable && std::getline(in, line)) {
		std::istringstream words(line);
		std::string device;
		std::uint64_t epoch = 0;
		int intact = 0;
		readable = static_cast<bool>(words >> word >> device >> epoch >> intact) && word == "device";
		keys.push_back(device);
		windows.emplace_back(epoch, intact == 1);
	}
	std::map<std::string, ChangeAgent::DeviceState> devices;
	for (std::size_t i = 0; readable && i < keys.size(); i++) {
		Result<ChangeMap> pending = ChangeMap::load(window_path(state_dir, keys[i], "pending"));
		Result<ChangeMap> previous = ChangeMap::load(window_path(state_dir, keys[i], "previous"));
		readable = pending.ok() && previous.ok();
		if (readable)
			devices[keys[i]] = {std::move(pending).value(), std::move(previous).value(), windows[i].first,
					    windows[i].second ? 0 : ChangeAgent::kBrokenHistory};
	}
	remove_kept(state_dir);
	if (!readable || module_instance.empty() || module != module_instance)
		return std::nullopt;
	return ChangeAgent(instance, std::move(devices));
}

} // namespace zsv
