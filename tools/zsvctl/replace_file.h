// replace_file.h: replacing a small file's contents all or nothing. The new contents go to
// PATH.tmp, which reaches the disk before it is renamed over PATH, and the folder is synced
// after the rename: a reader, or the system after a crash, finds the old contents or the
// new, never an empty or partial file under PATH.
#pragma once
#include <functional>
#include <ostream>
#include <string>

#include "tools/client/result.h"

namespace zsv {

// Puts what write outputs into PATH. Fails as "write PATH.tmp" (creating or writing the
// temporary), "sync PATH.tmp", "rename PATH.tmp" or "sync <folder of PATH>", with errno;
// on a failure before the rename PATH is untouched and no temporary is left.
Result<void> replace_file(const std::string &path, const std::function<void(std::ostream &)> &write);

} // namespace zsv
