// change_agent.cpp: taking in change records and cutting windows.
#include "tools/zsvctl/change_agent.h"

namespace zsv {

std::string device_key(std::uint64_t major, std::uint64_t minor)
{
	return std::to_string(major) + ":" + std::to_string(minor);
}

void ChangeAgent::ingest(const ChangeBatch &batch)
{
	if (!batch.tracking)
		losses_++;
	for (const ChangeRecord &record : batch.records) {
		DeviceState &device = devices_[device_key(record.major, record.minor)];
		device.pending.mark(record.start_sector, record.num_sectors);
		records_++;
	}
}

CutReply ChangeAgent::cut(const CutRequest &request)
{
	DeviceState &device = devices_[request.device];
	CutReply reply;
	if (request.instance.empty())
		reply.reason = "no earlier backup of this image is known";
	else if (request.instance != instance_)
		reply.reason = "the agent restarted since the last backup of this image";
	else if (request.epoch != device.epoch)
		reply.reason = "the image is not the last backup of this device";
	else if (device.losses_seen != losses_)
		reply.reason = "the driver reported lost change records";
	reply.incremental = reply.reason.empty();
	if (reply.incremental) {
		reply.changes = device.previous;
		reply.changes.merge(device.pending);
	}
	device.previous = std::move(device.pending);
	device.pending = ChangeMap{};
	device.epoch++;
	device.losses_seen = losses_;
	reply.instance = instance_;
	reply.epoch = device.epoch;
	return reply;
}

} // namespace zsv
