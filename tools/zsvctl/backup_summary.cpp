// backup_summary.cpp: the text names the kind, the image and what was copied; the JSON has
// the same as fields.
#include "tools/zsvctl/backup_summary.h"

#include "tools/zsvctl/change_map.h"
#include "tools/zsvctl/json_writer.h"

namespace zsv {

void write_backup_summary(const BackupOptions &options, const BackupSummary &summary, std::ostream &out)
{
	if (!options.json) {
		// A failure was said on stderr already.
		if (!summary.ok)
			return;
		out << (summary.incremental ? "incremental" : "full") << " backup of " << options.device << " ("
		    << (summary.direct ? "not mounted, read directly" : "snapshot zsv" + std::to_string(summary.snapshot_id))
		    << "): " << options.image << ", ";
		if (summary.incremental)
			out << summary.changed_units << " changed units of " << kMapUnit << " bytes, " << summary.bytes
			    << " bytes copied";
		else
			out << summary.bytes << " bytes, " << summary.written << " written";
		out << ", sha256 " << summary.sha256 << '\n';
		if (summary.verified)
			out << options.image << ": OK (equal to the "
			    << (summary.direct ? "device it was read from" : "snapshot it was taken from") << ")\n";
		return;
	}
	JsonWriter json(out);
	json.begin_object();
	json.key("result").value(summary.ok ? "ok" : "failed");
	json.key("kind").value(summary.incremental ? "incremental" : "full");
	json.key("device").value(options.device);
	// A device read directly had no snapshot: "none", never a snapshot's name.
	json.key("snapshot").value(summary.direct ? "none" : "zsv" + std::to_string(summary.snapshot_id));
	json.key("image").value(options.image);
	if (summary.ok) {
		json.key("bytes").value(summary.bytes);
		if (summary.incremental) {
			json.key("changed_units").value(summary.changed_units);
			json.key("unit_bytes").value(std::uint64_t{kMapUnit});
		} else {
			json.key("written").value(summary.written);
		}
		json.key("sha256").value(summary.sha256);
	}
	json.key("fallback_reason").value(summary.fallback_reason);
	if (options.verify)
		json.key("verified").value(summary.verified);
	json.end_object();
	out << '\n';
}

} // namespace zsv
