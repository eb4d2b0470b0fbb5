// replace_file.cpp: the temporary written and synced, renamed over the file, the folder synced.
#include "tools/zsvctl/replace_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <span>
#include <sstream>
#include <unistd.h>

#include "tools/zsvctl/image_copy.h"

namespace zsv {
namespace {

// Creates (or truncates) path and puts contents into it durably; a failure leaves no path.
Result<void> write_synced(const std::string &path, const std::string &contents)
{
	const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0)
		return ClientError{"write " + path, errno, {}};
	Result<void> result = write_all(fd, 0, std::as_bytes(std::span(contents)), path);
	if (result.ok() && ::fsync(fd) != 0)
		result = ClientError{"sync " + path, errno, {}};
	// A late write error of a network file system shows only at close.
	if (::close(fd) != 0 && result.ok())
		result = ClientError{"write " + path, errno, {}};
	if (!result.ok())
		::unlink(path.c_str());
	return result;
}

// Makes a rename in the folder durable.
Result<void> sync_folder(const std::string &folder)
{
	const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return ClientError{"sync " + folder, errno, {}};
	Result<void> result;
	if (::fsync(fd) != 0)
		result = ClientError{"sync " + folder, errno, {}};
	::close(fd);
	return result;
}

std::string folder_of(const std::string &path)
{
	const std::string folder = std::filesystem::path(path).parent_path().string();
	return folder.empty() ? "." : folder;
}

} // namespace

Result<void> replace_file(const std::string &path, const std::function<void(std::ostream &)> &write)
{
	std::ostringstream contents;
	write(contents);
	const std::string temporary = path + ".tmp";
	if (Result<void> written = write_synced(temporary, contents.str()); !written.ok())
		return written;
	if (std::rename(temporary.c_str(), path.c_str()) != 0) {
		const int error = errno;
		::unlink(temporary.c_str());
		return ClientError{"rename " + temporary, error, {}};
	}
	return sync_folder(folder_of(path));
}

} // namespace zsv
