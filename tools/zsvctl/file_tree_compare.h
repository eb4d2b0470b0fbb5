// file_tree_compare.h: two file trees compared file by file, as verify --against compares the
// files of an image with those of a fresh snapshot: the same names, and for each the same
// type, permissions, owner and group, hard-link count, size (of all but folders), modification
// time, link target or device number, extended attributes and contents. Access and change
// times are left out:
// reading a file moves the one, and the other moves with every change compared here anyway,
// and with nothing else that a backup keeps.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "tools/client/result.h"

namespace zsv {

struct TreeDifference {
	std::string path; // below both roots; "." for the roots themselves
	std::string what; // "only in the image", "contents differ", ...
};

// The differences between the tree under image_root and the one under snapshot_root, in
// name order, at most limit of them (the walk stops there); an error when either cannot be
// read.
Result<std::vector<TreeDifference>> compare_trees(const std::string &image_root, const std::string &snapshot_root,
						  std::size_t limit);

} // namespace zsv
