// image_versions.h: the earlier versions of an image that "backup --keep N" keeps, as
// IMAGE.1 (the one before the last backup) up to IMAGE.N, each with its checksum file. A
// version is a reflinked copy (FICLONE): it shares every block with the image until the
// next backup rewrites one, so it costs only what changed since. That needs a file system
// that shares blocks between files (XFS, btrfs); elsewhere the backup is refused before it
// starts. The copy is made before the image changes and becomes IMAGE.1 only once the
// backup succeeded; a backup that failed or was interrupted drops it.
#pragma once
#include <string>

#include "tools/client/result.h"

namespace zsv {

std::string version_path(const std::string &image, unsigned n);
// The copy of the image before this backup, until it becomes IMAGE.1.
std::string set_aside_path(const std::string &image);

// Whether the file system of image's folder can share blocks between files; the reason
// and what to do when it cannot.
Result<void> check_reflinks(const std::string &image);

// Copies image to set_aside_path, sharing its blocks; nothing when there is no image yet.
Result<void> set_aside(const std::string &image);

// After a successful backup: the versions move up by one (IMAGE.keep goes), and the copy
// set aside becomes IMAGE.1 with the checksum sha256 the image had before the backup.
// Whether there was one to keep.
Result<bool> keep_set_aside(const std::string &image, unsigned keep, const std::string &sha256);

} // namespace zsv
