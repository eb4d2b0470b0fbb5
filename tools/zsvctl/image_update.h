// image_update.h: bringing an image up to date in place with the units that changed, safe
// against a crash at any point. The changed units are first copied from the snapshot into
// IMAGE.journal, which is synced and then sealed; only a sealed journal is ever written
// into the image. A crash before the seal leaves the image as it was (the journal is
// dropped); a crash after it is finished by recover_image, which writes the journal in
// again (writing the same units twice is harmless). A journal rather than a copy renamed
// over the image, because an incremental backup should write what changed, not the
// whole image again.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "tools/zsvctl/change_map.h"
#include "tools/zsvctl/image_copy.h"
#include "tools/zsvctl/progress.h"
#include "tools/client/result.h"

namespace zsv {

// Which device an image is of and what the agent last brought it up to date in
// (IMAGE.zsvstate).
struct ImageState {
	std::string device;   // "uuid:...", "id:..." or, without such a name, "MAJ:MIN"
	std::string instance; // the agent's instance
	std::uint64_t epoch = 0;
	bool operator==(const ImageState &) const = default;
};

std::string state_path(const std::string &image);
std::string journal_path(const std::string &image);
Result<ImageState> read_image_state(const std::string &image);
Result<void> write_image_state(const std::string &image, const ImageState &state); // atomic

struct UpdateSummary {
	std::uint64_t units = 0;  // units copied
	std::uint64_t bytes = 0;  // bytes copied from the snapshot
	std::string sha256;       // of the image after the update
};

// Copies changes (units of the snapshot) into image through the journal; afterwards the
// image's checksum file and state (next) are new. The image must be the snapshot's size.
Result<UpdateSummary> update_image(ByteSource &snapshot, const std::string &image, const ChangeMap &changes,
				   const ImageState &next, Progress &progress, const std::atomic<bool> *cancel = nullptr);

// The first half of update_image: the changed units written to IMAGE.journal and sealed;
// the image itself is not touched yet.
Result<UpdateSummary> write_journal(ByteSource &snapshot, const std::string &image, const ChangeMap &changes,
				    const ImageState &next, Progress &progress, const std::atomic<bool> *cancel = nullptr);

// Finishes a sealed journal left by an interrupted update, or drops an unsealed one.
// What it did, in words; empty when there was no journal.
Result<std::string> recover_image(const std::string &image);

} // namespace zsv
