// change_agent.h: the agent's bookkeeping, apart from its threads and socket: the change
// map of each device in windows between its backups' cuts, the losses the driver
// reported, and the "cut" a backup asks for once its snapshot serves. A cut hands an image
// every unit written since that image's own last snapshot (the windows since the cut
// before it: records of writes made after a snapshot but drained before its cut belong
// to the window before it too) and starts a new window, or says why only a full backup is
// sound. The last kKeptWindows windows are kept, so that several images of one device
// (a weekly and a daily, say) each keep their own chain.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/zsvctl/change_map.h"
#include "tools/client/client.h"

namespace zsv {

// What a backup knows of its image: the agent and window it was last brought up to date in.
struct CutRequest {
	std::string device;     // "MAJ:MIN"
	std::string instance;   // the agent's instance at the image's last backup; empty if none
	std::uint64_t epoch = 0;
};

struct CutReply {
	bool incremental = false;
	std::string reason;     // why a full backup is needed (empty when incremental)
	std::string instance;   // what the image is up to date in after this backup
	std::uint64_t epoch = 0;
	ChangeMap changes;      // when incremental: the units to copy
};

class ChangeAgent {
public:
	explicit ChangeAgent(std::string instance) : instance_(std::move(instance)) {}

	const std::string &instance() const { return instance_; }
	// A fetched batch: its records go to their devices' maps; "tracking" off means some
	// change may be missing, and the driver cannot say of which device: all are suspect.
	void ingest(const ChangeBatch &batch);
	CutReply cut(const CutRequest &request);

	static constexpr std::size_t kKeptWindows = 8;

	struct DeviceState {
		ChangeMap pending;            // since the last cut
		std::vector<ChangeMap> closed; // between cuts, oldest first; the last one ends at the last cut
		std::uint64_t epoch = 0;      // the cuts so far
		// A loss heard while epoch was N breaks the chain of every image cut at N or before.
		std::uint64_t broken_through = 0;
		bool lost_since_cut = false;  // a loss was heard since the last cut
		bool intact() const { return !lost_since_cut; }
	};

	// An agent that takes up what an earlier one on the same loaded module left (its
	// instance and windows), so that images backed up under that one stay incremental.
	ChangeAgent(std::string instance, std::map<std::string, DeviceState> devices)
		: instance_(std::move(instance)), devices_(std::move(devices))
	{
	}

	const std::map<std::string, DeviceState> &devices() const { return devices_; }
	std::uint64_t losses() const { return losses_; }
	std::uint64_t records() const { return records_; }

private:
	std::string instance_;
	std::map<std::string, DeviceState> devices_;
	std::uint64_t losses_ = 0;  // batches that reported tracking lost
	std::uint64_t records_ = 0; // records taken in
};

std::string device_key(std::uint64_t major, std::uint64_t minor);

} // namespace zsv
