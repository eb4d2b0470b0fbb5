// backing_file.h: the session's backing file as zsvctl owns it. zsvctl creates it itself and
// removes only what it created: a path that already names something (a device node such
// as /dev/null, someone's file, a symbolic link) is refused, never truncated or deleted,
// and the removal leaves alone whatever has taken the path's place meanwhile.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "tools/client/result.h"

namespace zsv {

class BackingFile {
public:
	// A new, empty regular file at path, open for reading and writing; an error when the
	// path names anything already.
	static Result<BackingFile> create(const std::string &path);
	BackingFile(BackingFile &&other) noexcept;
	BackingFile &operator=(BackingFile &&) = delete;
	BackingFile(const BackingFile &) = delete;
	~BackingFile(); // remove()

	int fd() const { return fd_; }
	const std::string &path() const { return path_; }
	// Closes the file and removes its path while the path still names it; once.
	void remove();
	// When the file lies on the file system of device origin (the device to snapshot), as
	// on a machine with one volume: allocates it before the start, at half of that file
	// system's free space in whole 128 KiB slots and at most origin_size bytes, since the
	// driver then writes it only within what was allocated (its blocks need no preserving,
	// new ones would). Elsewhere the file grows as it needs and nothing is done.
	Result<void> preallocate_on(dev_t origin, std::uint64_t origin_size);

private:
	BackingFile(std::string path, int fd, dev_t dev, ino_t ino) : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}

	std::string path_;
	int fd_;
	dev_t dev_;
	ino_t ino_;
};

} // namespace zsv
