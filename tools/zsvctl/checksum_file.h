// checksum_file.h: the checksum file beside an image, IMAGE.sha256, in the "sha256sum"
// format ("<64 hex digits>  <image file name>"), so that standard tools check it too.
#pragma once
#include <string>

#include "tools/client/result.h"

namespace zsv {

std::string checksum_path(const std::string &image);
// Writes the file atomically (a temporary renamed over it).
Result<void> write_checksum_file(const std::string &image, const std::string &sha256);
// The digest the file records for image.
Result<std::string> read_checksum_file(const std::string &image);

} // namespace zsv
