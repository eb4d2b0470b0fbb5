// change_agent_test.cpp: the change map (units marked from sector ranges, its file) and the
// agent's cuts: what an incremental backup is handed, and every reason it falls back to a
// full backup.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "tools/zsvctl/change_agent.h"
#include "tools/zsvctl/change_map.h"

namespace zsv {
namespace {

TEST(ChangeMap, MarksEveryUnitARangeTouches)
{
	struct Case {
		std::uint64_t start, sectors;
		std::vector<std::uint64_t> units;
	};
	const Case cases[] = {
		{0, 1, {0}},
		{127, 1, {0}},
		{127, 2, {0, 1}},
		{128, 128, {1}},
		{100, 300, {0, 1, 2, 3}},
		{64 * 128 * 3 + 5, 8, {192}}, // in the fourth bit word
		{50, 0, {}},
	};
	for (const Case &c : cases) {
		ChangeMap map;
		map.mark(c.start, c.sectors);
		EXPECT_EQ(map.units(), c.units) << c.start << "+" << c.sectors;
		EXPECT_EQ(map.count(), c.units.size());
	}
}

TEST(ChangeMap, MergesAndSurvivesItsFile)
{
	ChangeMap a, b;
	a.mark(0, 8);
	b.mark(128 * 70, 8);
	b.mark(0, 300);
	a.merge(b);
	EXPECT_EQ(a.units(), (std::vector<std::uint64_t>{0, 1, 2, 70}));
	const std::string path = "/tmp/zsv-map-" + std::to_string(::getpid());
	ASSERT_TRUE(a.save(path).ok());
	Result<ChangeMap> loaded = ChangeMap::load(path);
	ASSERT_TRUE(loaded.ok()) << loaded.error().message();
	EXPECT_EQ(loaded.value(), a);

	std::ofstream(path, std::ios::app) << "abc"; // a word cut short
	Result<ChangeMap> short_map = ChangeMap::load(path);
	ASSERT_FALSE(short_map.ok());
	EXPECT_EQ(short_map.error().detail, "a change map cut short");
	std::ofstream(path) << "something else\n";
	EXPECT_EQ(ChangeMap::load(path).error().detail, "not a change map");
	std::remove(path.c_str());
}

ChangeBatch batch(bool tracking, std::vector<ChangeRecord> records) { return {tracking, 0, std::move(records)}; }

TEST(ChangeAgentCut, HandsOutTheChangesSinceTheImagesLastSnapshot)
{
	ChangeAgent agent("a1");
	// The first backup of a device is full and opens window 1.
	CutReply first = agent.cut({"8:1", "", 0});
	EXPECT_FALSE(first.incremental);
	EXPECT_EQ(first.reason, "no earlier backup of this image is known");
	EXPECT_EQ(first.epoch, 1u);
	EXPECT_EQ(first.instance, "a1");

	// Written after the first snapshot, drained before the second cut; another device too.
	agent.ingest(batch(true, {{8, 1, 0, 8}, {8, 2, 0, 8}, {8, 1, 1280, 8}}));
	CutReply second = agent.cut({"8:1", "a1", 1});
	ASSERT_TRUE(second.incremental) << second.reason;
	EXPECT_EQ(second.changes.units(), (std::vector<std::uint64_t>{0, 10}));
	EXPECT_EQ(second.epoch, 2u);

	// A write drained into window 2 may have come after the second snapshot: the third cut
	// hands it out again, with what window 3 brought.
	agent.ingest(batch(true, {{8, 1, 256, 8}}));
	CutReply third = agent.cut({"8:1", "a1", 2});
	ASSERT_TRUE(third.incremental) << third.reason;
	EXPECT_EQ(third.changes.units(), (std::vector<std::uint64_t>{0, 2, 10}));
	EXPECT_EQ(agent.records(), 4u);
}

TEST(ChangeAgentCut, FallsBackToAFullBackupWhenTrackingCannotBeTrusted)
{
	struct Case {
		const char *name;
		CutRequest request;
		bool lose_records; // a fetch reported tracking off since the last cut
		const char *reason;
	};
	const Case cases[] = {
		{"intact", {"8:1", "a1", 1}, false, ""},
		{"image without state", {"8:1", "", 0}, false, "no earlier backup of this image is known"},
		{"agent restarted", {"8:1", "a0", 1}, false, "the agent restarted since the last backup of this image"},
		{"no cut of this agent", {"8:1", "a1", 0}, false, "the image is not a backup of this device"},
		{"a cut yet to come", {"8:1", "a1", 2}, false, "the image is not a backup of this device"},
		{"driver lost records", {"8:1", "a1", 1}, true, "the driver reported lost change records"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ChangeAgent agent("a1");
		ASSERT_EQ(agent.cut({"8:1", "", 0}).epoch, 1u);
		agent.ingest(batch(!c.lose_records, {{8, 1, 0, 8}}));
		CutReply reply = agent.cut(c.request);
		EXPECT_EQ(reply.reason, c.reason);
		EXPECT_EQ(reply.incremental, !*c.reason);
		EXPECT_EQ(reply.epoch, 2u) << "every cut opens a new window";
		// The full backup taken instead is a sound base: the next cut is incremental again.
		CutReply next = agent.cut({"8:1", "a1", reply.epoch});
		EXPECT_TRUE(next.incremental) << next.reason;
	}
}

// Two images of one device (a weekly and a daily, say): a full backup of one must not end
// the other's chain; a loss ends both; an image left behind too many cuts is taken full.
TEST(ChangeAgentCut, EachImageOfADeviceKeepsItsOwnChain)
{
	ChangeAgent agent("a1");
	const std::uint64_t weekly = agent.cut({"8:1", "", 0}).epoch;
	agent.ingest(batch(true, {{8, 1, 128 * 1, 8}}));
	std::uint64_t daily = agent.cut({"8:1", "", 0}).epoch; // the daily's first: full
	agent.ingest(batch(true, {{8, 1, 128 * 2, 8}}));
	CutReply weekly_again = agent.cut({"8:1", "a1", weekly});
	ASSERT_TRUE(weekly_again.incremental) << weekly_again.reason;
	EXPECT_EQ(weekly_again.changes.units(), (std::vector<std::uint64_t>{1, 2})) << "all since the weekly's snapshot";
	agent.ingest(batch(true, {{8, 1, 128 * 3, 8}}));
	CutReply daily_again = agent.cut({"8:1", "a1", daily});
	ASSERT_TRUE(daily_again.incremental) << daily_again.reason;
	// Unit 1 was drained before the daily's cut, so it may have come after its snapshot.
	EXPECT_EQ(daily_again.changes.units(), (std::vector<std::uint64_t>{1, 2, 3}));
	daily = daily_again.epoch;

	agent.ingest(batch(false, {}));
	EXPECT_EQ(agent.cut({"8:1", "a1", weekly_again.epoch}).reason, "the driver reported lost change records");
	CutReply daily_after_loss = agent.cut({"8:1", "a1", daily});
	EXPECT_EQ(daily_after_loss.reason, "the driver reported lost change records")
		<< "a full backup of one image does not mend another's chain";
	daily = daily_after_loss.epoch;

	for (std::size_t i = 0; i < ChangeAgent::kKeptWindows - 1; i++)
		agent.cut({"8:1", "", 0});
	CutReply oldest = agent.cut({"8:1", "a1", daily});
	EXPECT_TRUE(oldest.incremental) << "the oldest window still kept: " << oldest.reason;
	const std::uint64_t left_behind = agent.cut({"8:1", "", 0}).epoch;
	for (std::size_t i = 0; i < ChangeAgent::kKeptWindows; i++)
		agent.cut({"8:1", "", 0});
	EXPECT_EQ(agent.cut({"8:1", "a1", left_behind}).reason,
		  "the agent keeps the changes of the last 8 backups of this device only, and the image is older");
}

} // namespace
} // namespace zsv
