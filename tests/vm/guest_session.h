// guest_session.h: one snapshot session as a client drives it through raw ioctls, shared by
// the guest programs: start on a mounted origin, lend a thread with a backing file and a
// staging buffer, wait until the driver serves on it, stop. The owner rule of the snapshot
// device makes the thread that starts a session the only one of this process that may open
// "zsv"N (its children may too), so start and opens belong on the program's main thread.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

#include "tests/vm/guest_support.h"

namespace guest {

inline std::unique_ptr<snap_shot_request> zeroed_request()
{
	auto request = std::make_unique<snap_shot_request>();
	std::memset(request.get(), 0, sizeof(*request));
	return request;
}

class Session {
public:
	explicit Session(int control_fd) : control_fd_(control_fd) {}
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;
	~Session()
	{
		if (id_ > 0)
			stop();
		if (io_thread_.joinable())
			io_thread_.detach(); // a thread the driver never let go; the checks failed already
		else
			std::free(buffer_);
		if (backing_fd_ >= 0)
			::close(backing_fd_);
	}

	// StartZV2 on the origin's device node; the backing file is opened under the name the
	// driver records (the requested name, ".cow_zsv" and the id). Empty on success, else why.
	std::string start(const std::string &origin_device, const std::string &backing_name, int mode)
	{
		struct stat st {};
		if (::stat(origin_device.c_str(), &st) != 0)
			return origin_device + " is missing";
		origin_ = st.st_rdev;
		auto request = zeroed_request();
		request->major = static_cast<int>(major(origin_));
		request->minor = static_cast<int>(minor(origin_));
		request->mode = mode;
		std::string name = origin_device.substr(origin_device.rfind('/') + 1);
		std::strcpy(request->device_name, name.c_str());
		std::strcpy(request->device_path, origin_device.c_str());
		std::strcpy(request->backing_file, backing_name.c_str());
		Reply started = call(control_fd_, ZSV_StartZV2, request.get());
		if (started.result != 0 || request->id < 1)
			return "StartZV2 on " + origin_device + " failed (" + std::strerror(started.error) + "):\n" +
			       joined(started.log);
		id_ = request->id;
		start_mode_ = request->mode;
		backing_path_ = backing_name + ".cow_zsv" + std::to_string(id_);
		return "";
	}

	// Before the start, for a backing file on the origin itself: creates it at path (the name
	// start then records is the requested one) and allocates bytes of it, unwritten, as a
	// client must so that the driver writes it only where it was allocated. Empty on success.
	std::string preallocate_backing(const std::string &path, off_t bytes)
	{
		backing_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		if (backing_fd_ < 0 || ::fallocate(backing_fd_, 0, 0, bytes) != 0 || ::fsync(backing_fd_) != 0)
			return path + ": preallocation failed: " + std::strerror(errno);
		return "";
	}

	// RunIOThread on a thread of this process, then ThreadWaitTimeout. Empty on success.
	std::string lend_thread(unsigned long buffer_size)
	{
		if (backing_fd_ < 0)
			backing_fd_ = ::open(backing_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		buffer_ = static_cast<char *>(std::aligned_alloc(4096, buffer_size));
		if (backing_fd_ < 0 || !buffer_)
			return backing_path_ + " or its buffer: " + std::strerror(errno);
		std::memset(buffer_, 0, buffer_size);
		io_thread_ = std::thread([this, buffer_size] {
			q9_thread_info info {};
			info.id = 1;
			info.session_id = id_;
			info.file_fd = backing_fd_;
			info.buffer_size = static_cast<int>(buffer_size);
			info.user_addr = reinterpret_cast<unsigned long>(buffer_);
			io_thread_result_ = ::ioctl(control_fd_, ZSV_RunIOThread, &info);
		});
		auto request = id_request();
		Reply waited = call(control_fd_, ZSV_ThreadWaitTimeout, request.get());
		return waited.result == 0 ? "" : "the lent thread did not start:\n" + joined(waited.log);
	}

	// StopZV; a successful stop returns the lent thread, which is joined.
	Reply stop()
	{
		auto request = id_request();
		Reply stopped = call(control_fd_, ZSV_StopZV, request.get());
		if (stopped.result == 0) {
			if (io_thread_.joinable())
				io_thread_.join();
			id_ = 0;
		}
		return stopped;
	}

	std::unique_ptr<snap_shot_request> id_request() const
	{
		auto request = zeroed_request();
		request->id = id_;
		return request;
	}

	int id() const { return id_; }
	int start_mode() const { return start_mode_; }
	dev_t origin() const { return origin_; }
	int io_thread_result() const { return io_thread_result_; }
	const std::string &backing_path() const { return backing_path_; }
	std::string device() const { return "/dev/zsv" + std::to_string(id_); }

private:
	int control_fd_;
	int id_ = 0, start_mode_ = 0, backing_fd_ = -1;
	int io_thread_result_ = -2; // written by the lent thread, read after joining it
	dev_t origin_ = 0;
	char *buffer_ = nullptr;
	std::string backing_path_;
	std::thread io_thread_;
};

} // namespace guest
