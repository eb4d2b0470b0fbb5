// file_tree_compare.cpp: the walk over both trees at once, entry by entry in name order.
#include "tools/zsvctl/file_tree_compare.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "tools/zsvctl/fd.h"

namespace zsv {
namespace {

// Bytes read from each file per step; same_contents allocates two buffers of this size for every
// pair it compares.
constexpr std::size_t kContentChunk = 1 << 20;

// The names in one folder, without "." and "..", sorted by byte value: folder() merges two such
// lists and would report false differences if either were unsorted.
Result<std::vector<std::string>> entries(const std::string &dir)
{
	DIR *d = ::opendir(dir.c_str());
	if (!d)
		return ClientError{"read the folder " + dir, errno, {}};
	std::vector<std::string> names;
	// readdir returns null both at the end and on an error; only errno tells them apart, so it
	// must be zero before the loop.
	errno = 0;
	while (const dirent *e = ::readdir(d)) {
		const std::string name = e->d_name;
		if (name != "." && name != "..")
			names.push_back(name);
	}
	// Kept before closedir, which may change errno.
	const int error = errno;
	::closedir(d);
	if (error != 0)
		return ClientError{"read the folder " + dir, error, {}};
	std::sort(names.begin(), names.end());
	return names;
}

using Xattrs = std::map<std::string, std::string>; // name: value

// Asks for the size of the name list, then for the list, then does the same for each value. The
// l-variants do not follow a symbolic link, so a link is compared by its own attributes and not by
// its target's.
Result<Xattrs> xattrs(const std::string &path)
{
	Xattrs all;
	const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
	if (size < 0 && errno == ENOTSUP)
		return all; // a file system without them: none to compare
	if (size < 0)
		return ClientError{"list the extended attributes of " + path, errno, {}};
	std::string names(static_cast<std::size_t>(size), '\0');
	const ssize_t listed = ::llistxattr(path.c_str(), names.data(), names.size());
	if (listed < 0)
		return ClientError{"list the extended attributes of " + path, errno, {}};
	// The list may have shrunk since its size was asked; without the cut, the left-over zero bytes
	// would be taken for empty names.
	names.resize(static_cast<std::size_t>(listed));
	// The names stand one after another, each ended by a zero byte: for "user.a" and "user.b", at
	// goes 0, 7, 14 and the loop ends.
	for (std::size_t at = 0; at < names.size();) {
		const std::string name = names.c_str() + at;
		at += name.size() + 1;
		const ssize_t value_size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
		std::string value(value_size > 0 ? static_cast<std::size_t>(value_size) : 0, '\0');
		// A value whose size changed between the two calls is an error, not a value cut short. An
		// empty value passes: asked with size 0, the second call gives the size again, which is 0.
		if (value_size < 0 || ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size()) != value_size)
			return ClientError{"read the extended attribute " + name + " of " + path, errno, {}};
		all[name] = value;
	}
	return all;
}

Result<std::string> link_target(const std::string &path, off_t size)
{
	// One byte more than lstat reported, so that a target that has grown since shows up as longer
	// instead of being cut to the old length. readlink adds no terminating zero; the resize below
	// sets the true length.
	std::string target(static_cast<std::size_t>(size) + 1, '\0');
	const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
	if (n < 0)
		return ClientError{"read the link " + path, errno, {}};
	target.resize(static_cast<std::size_t>(n));
	return target;
}

// Whether two regular files of the same size hold the same bytes.
Result<bool> same_contents(const std::string &a, const std::string &b)
{
	Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
	if (fa.get() < 0)
		return ClientError{"open " + a, errno, {}};
	Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
	if (fb.get() < 0)
		return ClientError{"open " + b, errno, {}};
	std::vector<char> ba(kContentChunk), bb(kContentChunk);
	for (;;) {
		const ssize_t na = ::read(fa.get(), ba.data(), ba.size());
		if (na < 0)
			return ClientError{"read " + a, errno, {}};
		// a regular file of a mounted file system returns what is asked up to its end
		const ssize_t nb = ::read(fb.get(), bb.data(), static_cast<std::size_t>(na > 0 ? na : 1));
		if (nb < 0)
			return ClientError{"read " + b, errno, {}};
		// At the end of a, one byte is still asked of b: if b goes on, na is 0 and nb is 1, and
		// the files differ. If b ends first, nb is smaller than na. Only when both return 0 are
		// the files equal.
		if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin()))
			return false;
		if (na == 0)
			return true;
	}
}

// Both results, or the first one's error, else the second one's.
template <class T> Result<std::pair<T, T>> both(Result<T> a, Result<T> b)
{
	if (!a.ok())
		return a.error();
	if (!b.ok())
		return b.error();
	return std::pair<T, T>(std::move(a).value(), std::move(b).value());
}

// entry() compares one path in both trees and hands folders to folder(), which calls entry() for
// each name found in both, so the two recurse down the trees. Differences gather in found_ and do
// not stop the walk until the limit is reached; a failed read ends it at once through the returned
// Result.
class TreeWalk {
public:
	TreeWalk(std::string image_root, std::string snapshot_root, std::size_t limit)
		: image_root_(std::move(image_root)), snapshot_root_(std::move(snapshot_root)), limit_(limit)
	{
	}

	// rel must exist in both trees: folder() passes only names it has listed on both sides. lstat
	// is used so that a symbolic link is compared as a link, and the walk never leaves the tree
	// through one.
	Result<void> entry(const std::string &rel)
	{
		const std::string a = path(image_root_, rel), b = path(snapshot_root_, rel);
		struct stat sa {}, sb {};
		if (::lstat(a.c_str(), &sa) != 0)
			return ClientError{"look at " + a, errno, {}};
		if (::lstat(b.c_str(), &sb) != 0)
			return ClientError{"look at " + b, errno, {}};
		// Nothing more is compared after a difference in type: the checks below look only at sa
		// for the type and would, for instance, call readlink on something that is not a link.
		if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) {
			differ(rel, "its type differs");
			return {};
		}
		// 07777 takes in the set-user-ID, set-group-ID and sticky bits besides the nine permission
		// bits. From here on the checks do not exclude each other: one path may be listed several
		// times, say for its permissions and its owner.
		if ((sa.st_mode & 07777) != (sb.st_mode & 07777))
			differ(rel, "its permissions differ");
		if (sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid)
			differ(rel, "its owner or group differs");
		if (sa.st_nlink != sb.st_nlink)
			differ(rel, "its hard-link count differs");
		// a folder's size is its file system's bookkeeping of its entries, compared by name
		if (!S_ISDIR(sa.st_mode) && sa.st_size != sb.st_size)
			differ(rel, "its size differs");
		if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec || sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec)
			differ(rel, "its modification time differs");
		if ((S_ISCHR(sa.st_mode) || S_ISBLK(sa.st_mode)) && sa.st_rdev != sb.st_rdev)
			differ(rel, "its device number differs");
		Result<std::pair<Xattrs, Xattrs>> x = both(xattrs(a), xattrs(b));
		if (!x.ok())
			return x.error();
		if (x.value().first != x.value().second)
			differ(rel, "its extended attributes differ");
		// Links of different sizes have been reported above, so their targets need no reading.
		if (S_ISLNK(sa.st_mode) && sa.st_size == sb.st_size) {
			Result<std::pair<std::string, std::string>> t = both(link_target(a, sa.st_size), link_target(b, sb.st_size));
			if (!t.ok())
				return t.error();
			if (t.value().first != t.value().second)
				differ(rel, "its link target differs");
		}
		// Likewise, contents are read only when the sizes match, which spares reading large files
		// already known to differ and lets same_contents assume equal sizes.
		if (S_ISREG(sa.st_mode) && sa.st_size == sb.st_size) {
			Result<bool> same = same_contents(a, b);
			if (!same.ok())
				return same.error();
			if (!same.value())
				differ(rel, "its contents differ");
		}
		return S_ISDIR(sa.st_mode) ? folder(rel) : Result<void>{};
	}

	// Moves the list out, so it is to be called once, after the walk.
	std::vector<TreeDifference> take() { return std::move(found_); }

private:
	// The root is named "." only in reports: with root "/m", "." gives "/m" and "etc/fstab" gives
	// "/m/etc/fstab".
	static std::string path(const std::string &root, const std::string &rel)
	{
		return rel == "." ? root : root + "/" + rel;
	}
	bool full() const { return found_.size() >= limit_; }
	// Differences beyond the limit are dropped here, since entry() may find several more before
	// folder() next looks at full().
	void differ(const std::string &rel, const std::string &what)
	{
		if (!full())
			found_.push_back({rel, what});
	}

	// The entries of folder rel in both trees, merged by name.
	Result<void> folder(const std::string &rel)
	{
		Result<std::vector<std::string>> in_image = entries(path(image_root_, rel));
		if (!in_image.ok())
			return in_image.error();
		Result<std::vector<std::string>> in_snapshot = entries(path(snapshot_root_, rel));
		if (!in_snapshot.ok())
			return in_snapshot.error();
		const std::vector<std::string> &a = in_image.value(), &b = in_snapshot.value();
		std::size_t i = 0, j = 0;
		while ((i < a.size() || j < b.size()) && !full()) {
			// The smaller of the two next names, or the one left when the other list is used up.
			// With a = {bin, etc} and b = {dev, etc}, the rounds take bin (only in the image), dev
			// (only in the snapshot) and etc (in both).
			const std::string &name = i < a.size() && (j >= b.size() || a[i] <= b[j]) ? a[i] : b[j];
			const std::string child = rel == "." ? name : rel + "/" + name;
			// Both flags must be set before i and j move. A name present on both sides advances
			// both, which keeps the lists in step.
			const bool here = i < a.size() && a[i] == name, there = j < b.size() && b[j] == name;
			i += here;
			j += there;
			if (!there) {
				// A folder missing on one side gives this single entry; what lies below it is not
				// listed.
				differ(child, "only in the image");
			} else if (!here) {
				differ(child, "only in the snapshot");
			} else if (Result<void> r = entry(child); !r.ok()) {
				return r;
			}
		}
		return {};
	}

	std::string image_root_, snapshot_root_;
	std::size_t limit_;
	std::vector<TreeDifference> found_;
};

} // namespace

// A caller that wants to know whether there are more differences than it shows asks for one more:
// compare_image_files passes 21 and prints 20.
Result<std::vector<TreeDifference>> compare_trees(const std::string &image_root, const std::string &snapshot_root,
						  std::size_t limit)
{
	TreeWalk walk(image_root, snapshot_root, limit);
	// Starting at "." compares the root folders' own permissions, owner, times and attributes too,
	// not just what they contain.
	if (Result<void> r = walk.entry("."); !r.ok())
		return r.error();
	return walk.take();
}

} // namespace zsv
