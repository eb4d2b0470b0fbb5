// image_compare.h: an image compared byte for byte with a device, as backup --verify and
// verify --against do.
#pragma once
#include <ostream>
#include <string>

namespace zsv {

// Compares image with the snapshot at node, unit by unit, naming the first differing byte
// (label names the snapshot on err); returns zsvctl's exit code.
int compare_image(const std::string &image_path, const std::string &node, const std::string &label, std::ostream &err);

} // namespace zsv
