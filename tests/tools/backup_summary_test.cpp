// backup_summary_test.cpp: the closing output of "zsvctl backup": the text line (and the
// verify line) people read, and with --json one object that scripts read, for full,
// incremental, fallen-back, failed and direct (unmounted) backups.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/zsvctl/backup_summary.h"

namespace zsv {
namespace {

// A few summaries are built by copying one another and changing what differs, then each is written
// twice from the same options, as text and as JSON. Whole strings are compared, so key order,
// spacing and the final newline are part of what scripts and people can rely on. What was asked
// for comes from the options, what happened from the summary, and the output combines both.
TEST(BackupSummary, TextAndJsonSayWhatTheBackupDid)
{
	const std::string digest(64, 'a');
	BackupSummary full;
	full.ok = true;
	full.snapshot_id = 2;
	full.bytes = 4194304;
	full.written = 65536;
	full.sha256 = digest;
	// Keeps the full backup's snapshot, digest and written count. The incremental output leaves
	// the written count out and gives the changed units instead: 2 units of 65536 bytes make the
	// 131072 bytes copied.
	BackupSummary incremental = full;
	incremental.incremental = true;
	incremental.bytes = 131072;
	incremental.changed_units = 2;
	BackupSummary fallen_back = full;
	fallen_back.fallback_reason = "no incremental backup: the agent restarted since the last backup of this image";
	fallen_back.verified = true;
	// Neither ok nor incremental is set, so the JSON says "failed" and "full" even though an
	// incremental backup was asked for.
	BackupSummary failed;
	failed.snapshot_id = 1;
	failed.fallback_reason = fallen_back.fallback_reason;
	// Bytes, units and digest are still filled in from the copy, yet the failed JSON must omit
	// them, so that no script takes them for a good image.
	BackupSummary verify_failed = incremental;
	verify_failed.ok = false;
	BackupSummary direct = fallen_back;
	// With no snapshot taken, the JSON gives "none" as its name instead of "zsv0", and the text
	// says the device was read directly.
	direct.snapshot_id = 0;
	direct.direct = true;

	struct Case {
		const char *what;
		BackupSummary summary;
		bool incremental_asked;
		// The JSON has a "verified" key only when this is set: the failed backup that did not ask
		// for it has none, while the one found unequal says false.
		bool verify_asked;
		std::string text;
		std::string json;
	};
	// The JSON carries "fallback_reason" in every row, empty when there was no fallback; the text
	// never mentions the reason.
	const Case cases[] = {
		{"full", full, false, false,
		 "full backup of /dev/vdb1 (snapshot zsv2): /b/v.img, 4194304 bytes, 65536 written, sha256 " + digest + "\n",
		 "{\"result\":\"ok\",\"kind\":\"full\",\"device\":\"/dev/vdb1\",\"snapshot\":\"zsv2\",\"image\":\"/b/v.img\","
		 "\"bytes\":4194304,\"written\":65536,\"sha256\":\"" + digest + "\",\"fallback_reason\":\"\"}\n"},
		{"incremental", incremental, true, false,
		 "incremental backup of /dev/vdb1 (snapshot zsv2): /b/v.img, 2 changed units of 65536 bytes, 131072 bytes "
		 "copied, sha256 " + digest + "\n",
		 "{\"result\":\"ok\",\"kind\":\"incremental\",\"device\":\"/dev/vdb1\",\"snapshot\":\"zsv2\",\"image\":\"/b/v.img\","
		 "\"bytes\":131072,\"changed_units\":2,\"unit_bytes\":65536,\"sha256\":\"" + digest + "\",\"fallback_reason\":\"\"}\n"},
		{"fallen back to full, verified", fallen_back, true, true,
		 "full backup of /dev/vdb1 (snapshot zsv2): /b/v.img, 4194304 bytes, 65536 written, sha256 " + digest +
			 "\n/b/v.img: OK (equal to the snapshot it was taken from)\n",
		 "{\"result\":\"ok\",\"kind\":\"full\",\"device\":\"/dev/vdb1\",\"snapshot\":\"zsv2\",\"image\":\"/b/v.img\","
		 "\"bytes\":4194304,\"written\":65536,\"sha256\":\"" + digest + "\",\"fallback_reason\":\"" +
			 fallen_back.fallback_reason + "\",\"verified\":true}\n"},
		// The errors went to stderr; the text says nothing more, the JSON still answers.
		{"failed after falling back", failed, true, false, "",
		 "{\"result\":\"failed\",\"kind\":\"full\",\"device\":\"/dev/vdb1\",\"snapshot\":\"zsv1\",\"image\":\"/b/v.img\","
		 "\"fallback_reason\":\"" + fallen_back.fallback_reason + "\"}\n"},
		{"copied but not equal to its snapshot", verify_failed, true, true, "",
		 "{\"result\":\"failed\",\"kind\":\"incremental\",\"device\":\"/dev/vdb1\",\"snapshot\":\"zsv2\","
		 "\"image\":\"/b/v.img\",\"fallback_reason\":\"\",\"verified\":false}\n"},
		{"unmounted, read directly, verified", direct, true, true,
		 "full backup of /dev/vdb1 (not mounted, read directly): /b/v.img, 4194304 bytes, 65536 written, sha256 " +
			 digest + "\n/b/v.img: OK (equal to the device it was read from)\n",
		 "{\"result\":\"ok\",\"kind\":\"full\",\"device\":\"/dev/vdb1\",\"snapshot\":\"none\",\"image\":\"/b/v.img\","
		 "\"bytes\":4194304,\"written\":65536,\"sha256\":\"" + digest + "\",\"fallback_reason\":\"" +
			 fallen_back.fallback_reason + "\",\"verified\":true}\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		BackupOptions options{"/dev/vdb1", "/b/v.img", {}, c.incremental_asked, c.verify_asked, {}, false};
		std::ostringstream text;
		write_backup_summary(options, c.summary, text);
		EXPECT_EQ(text.str(), c.text);
		// Only the format changes between the two calls, so both outputs describe the same backup.
		options.json = true;
		std::ostringstream json;
		write_backup_summary(options, c.summary, json);
		EXPECT_EQ(json.str(), c.json);
	}
}

} // namespace
} // namespace zsv
