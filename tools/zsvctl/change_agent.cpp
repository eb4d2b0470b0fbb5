// change_agent.cpp: taking in change records and cutting windows.
#include "tools/zsvctl/change_agent.h"

namespace zsv {

// Gathers written sectors per device and decides whether an image can be brought up to date from
// changed units alone. ingest fills each device's pending map; cut merges pending with the closed
// windows the image needs, then closes pending and raises the epoch. The instance and epoch in the
// reply are what the image's next request is checked against.
std::string device_key(std::uint64_t major, std::uint64_t minor)
{
	return std::to_string(major) + ":" + std::to_string(minor);
}

void ChangeAgent::ingest(const ChangeBatch &batch)
{
	if (!batch.tracking) {
		losses_++;
		// The driver cannot say of which device: every chain up to now is suspect.
		for (auto &[key, device] : devices_) {
			// After a loss at epoch 5, images cut at 5 or earlier get a full backup; its cut
			// returns 6, which starts a new chain.
			device.broken_through = device.epoch;
			device.lost_since_cut = true;
		}
	}
	for (const ChangeRecord &record : batch.records) {
		DeviceState &device = devices_[device_key(record.major, record.minor)];
		device.pending.mark(record.start_sector, record.num_sectors);
		records_++;
	}
}

CutReply ChangeAgent::cut(const CutRequest &request)
{
	// At epoch 5, an image cut at 4 needs 2 windows, those closed by cuts 4 and 5, plus pending.
	DeviceState &device = devices_[request.device];
	// The windows from the cut before the image's last one up to now.
	const std::uint64_t windows = device.epoch - request.epoch + 1;
	CutReply reply;
	if (request.instance.empty())
		reply.reason = "no earlier backup of this image is known";
	else if (request.instance != instance_)
		reply.reason = "the agent restarted since the last backup of this image";
	else if (request.epoch == 0 || request.epoch > device.epoch)
		reply.reason = "the image is not a backup of this device";
	else if (windows > device.closed.size())
		reply.reason = "the agent keeps the changes of the last " + std::to_string(kKeptWindows) +
			       " backups of this device only, and the image is older";
	else if (request.epoch <= device.broken_through)
		reply.reason = "the driver reported lost change records";
	reply.incremental = reply.reason.empty();
	if (reply.incremental) {
		for (std::size_t i = device.closed.size() - windows; i < device.closed.size(); i++)
			reply.changes.merge(device.closed[i]);
		reply.changes.merge(device.pending);
	}
	// The window closes even when the reply asks for a full backup, because that image's next
	// request counts from this cut.
	device.closed.push_back(std::move(device.pending));
	if (device.closed.size() > kKeptWindows)
		device.closed.erase(device.closed.begin());
	device.pending = ChangeMap{};
	device.epoch++;
	device.lost_since_cut = false;
	reply.instance = instance_;
	reply.epoch = device.epoch;
	return reply;
}

} // namespace zsv
