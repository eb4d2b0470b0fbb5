// snapshot_diagnosis.h: what a subcommand says about a snapshot beyond the driver's own
// words: what stands in its way before it is started, why a running one failed, and the
// room left for its backing file.
#pragma once
#include <string>

namespace zsv {

// What stands in the way of a snapshot of device, checked before anything is created;
// empty when nothing the tool can see does.
std::string preflight(const std::string &device);

// The driver's reason when session id is marked in error; empty while it is sound.
std::string session_failure(int id);

// The room on the backing file's file system, said beside a snapshot that failed: a full
// store is the usual reason, and the driver's own text does not say so.
std::string backing_store_room(const std::string &cow_file);

} // namespace zsv
