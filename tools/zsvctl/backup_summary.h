// backup_summary.h: what a backup did, said as its closing line or as one JSON object.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>

#include "tools/zsvctl/workflows.h"

namespace zsv {

// What a backup did, for its closing line or its JSON summary.
struct BackupSummary {
	bool ok = false;
	int snapshot_id = 0;
	bool direct = false;           // read from the device itself, unmounted and held exclusively
	bool incremental = false;      // only the changed units were copied
	std::string fallback_reason;   // why an incremental backup asked for was taken full
	std::uint64_t bytes = 0;       // full: the image's size; incremental: the bytes copied
	std::uint64_t written = 0;     // full: the bytes that are not holes
	std::uint64_t changed_units = 0;
	std::string sha256;            // of the whole image
	bool verified = false;         // compared equal with its snapshot (--verify)
};
void write_backup_summary(const BackupOptions &options, const BackupSummary &summary, std::ostream &out);

} // namespace zsv
