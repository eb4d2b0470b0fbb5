// verify_summary.cpp: "IMAGE: OK (...)" as text, or the result as JSON.
#include "tools/zsvctl/verify_summary.h"

#include "tools/zsvctl/json_writer.h"

namespace zsv {

void write_verify_summary(const VerifyOptions &options, const VerifySummary &summary, std::ostream &out)
{
	if (!options.json) {
		// A mismatch or failure was said on stderr already.
		if (!summary.ok)
			return;
		out << options.image << ": OK (";
		if (summary.sha256.empty())
			out << "its files equal those of " << summary.against << ")\n";
		else
			out << "sha256 " << summary.sha256 << ")\n";
		return;
	}
	JsonWriter json(out);
	json.begin_object();
	json.key("result").value(summary.ok ? "ok" : "failed");
	json.key("image").value(options.image);
	json.key("against").value(summary.against);
	if (summary.ok && !summary.sha256.empty())
		json.key("sha256").value(summary.sha256);
	json.end_object();
	out << '\n';
}

} // namespace zsv
