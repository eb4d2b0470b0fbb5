// fd.h: Fd, a file descriptor closed at the end of its scope, so that every early return
// of a workflow or of the journal's code lets go of what it opened.
#pragma once
#include <unistd.h>
#include <utility>

namespace zsv {

class Fd {
public:
	explicit Fd(int fd) : fd_(fd) {}
	~Fd()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	// Moving hands the descriptor over: only one Fd ever closes it.
	Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;

	// The descriptor, negative when the open failed.
	int get() const { return fd_; }

private:
	int fd_;
};

} // namespace zsv
