// image_files_compare.h: verify --against's comparison of an image with a fresh snapshot by
// their files (compare_trees), not their bytes: starting a snapshot rewrites the superblock,
// so an image never equals a later snapshot byte for byte, even of a volume left alone.
#pragma once
#include <ostream>
#include <string>

namespace zsv {

// Mounts the image (through a read-only loop device) and the snapshot at node, both
// read-only, in a mount namespace of this process's own (they end with it, however it
// ends), and compares their files; differences are listed on err, label naming the
// snapshot. Returns zsvctl's exit code.
int compare_image_files(const std::string &image_path, const std::string &node, const std::string &label,
			std::ostream &err);

} // namespace zsv
