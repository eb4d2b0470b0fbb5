// verify_summary.h: what verify found, said as one line or as one JSON object.
#pragma once
#include <ostream>
#include <string>

#include "tools/zsvctl/workflows.h"

namespace zsv {

// What verify found; against is what the image was compared with.
struct VerifySummary {
	bool ok = false;
	std::string against;
	std::string sha256; // the image's, when checked against its checksum file
};
void write_verify_summary(const VerifyOptions &options, const VerifySummary &summary, std::ostream &out);

} // namespace zsv
