// change_agent.h: the agent's bookkeeping, apart from its threads and socket: the change
// map of each device since its last two backups, the losses the driver reported, and the
// "cut" a backup asks for once its snapshot serves. A cut hands out every unit written
// since the previous backup's snapshot (the changes of the last two windows: records of
// writes made after a snapshot but drained before its cut belong to both) and starts a
// new window, or says why only a full backup is sound.
#pragma once
#include <cstdint>
#include <map>
#include <string>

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

	struct DeviceState {
		ChangeMap pending;  // since the last cut
		ChangeMap previous; // between the last two cuts
		std::uint64_t epoch = 0;
		std::uint64_t losses_seen = 0;
		// Whether no loss was reported since its last cut.
		bool intact(const ChangeAgent &agent) const { return losses_seen == agent.losses_; }
	};
	// The losses_seen of a device taken up with its history already broken: never equal to
	// a count of losses, so its next cut is full.
	static constexpr std::uint64_t kBrokenHistory = ~std::uint64_t{0};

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
