// ioctl_counts_test.cpp: client-chosen element counts too large for one allocation, for
// the commands that size a kernel array by them: the session list and both change-record
// fetches. Counts whose byte size wraps in 32 bits must not shrink the array; the command
// fails with its own error and writes nothing into the client's array.
#include "snapshot_client.h"

#include <climits>

namespace snaptest {
namespace {

struct CountCase {
	const char *name;
	unsigned cmd;
	int size;
	const char *error;
};

// The smallest count of 72-byte entries whose byte size wraps to 32 in 32-bit arithmetic.
constexpr int kWrapsSessionList = 59652324;
// The smallest count of 32-byte records whose byte size wraps to 0 in 32-bit arithmetic.
constexpr int kWrapsRecordsV2 = 134217728;

class HugeCounts : public SnapshotFixture, public ::testing::WithParamInterface<CountCase> {};

TEST_P(HugeCounts, FailWithTheCommandsErrorAndLeaveTheArrayAlone)
{
	const CountCase &c = GetParam();
	// Far smaller than the count says: a copy sized by a wrapped count would land here.
	std::vector<unsigned char> array(4096, 0xee);
	long r;
	if (c.cmd == ZSV_GetZVList2) {
		session_list_request request{c.size, reinterpret_cast<session_list *>(array.data())};
		r = command(c.cmd, &request);
	} else {
		command(ZSV_UnblockChangeRecords, nullptr);
		change_recrod_request_v2 request{c.size, 0, 0, reinterpret_cast<change_record_usr_v2 *>(array.data())};
		r = command(c.cmd, &request);
	}
	EXPECT_EQ(r, -1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, c.error));
	EXPECT_EQ(array, std::vector<unsigned char>(4096, 0xee));
}

INSTANTIATE_TEST_SUITE_P(
	Table, HugeCounts,
	::testing::Values(
		CountCase{"session_list_int_max", ZSV_GetZVList2, INT_MAX, "zsv: ERROR: Could not allocate session list."},
		CountCase{"session_list_wrapping", ZSV_GetZVList2, kWrapsSessionList, "zsv: ERROR: Could not allocate session list."},
		CountCase{"records_int_max", ZSV_GetChangedRecords, INT_MAX, "zsv: ERROR: Could not allocate cru."},
		CountCase{"records_v2_int_max", ZSV_GetChangedRecordsV2, INT_MAX, "zsv: ERROR: Could not allocate cru."},
		CountCase{"records_v2_wrapping", ZSV_GetChangedRecordsV2, kWrapsRecordsV2, "zsv: ERROR: Could not allocate cru."}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace snaptest
