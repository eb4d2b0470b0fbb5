// checksum_file.cpp: writing and parsing the one-line checksum file.
#include "tools/checksum_file.h"

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace zsv {

std::string checksum_path(const std::string &image) { return image + ".sha256"; }

Result<void> write_checksum_file(const std::string &image, const std::string &sha256)
{
	// The line goes to a temporary name beside the target and is renamed over it only once
	// complete, so a failed write leaves an earlier checksum file as it was.
	const std::string path = checksum_path(image);
	const std::string temporary = path + ".tmp";
	{
		std::ofstream out(temporary, std::ios::trunc);
		// Only the name after the last slash is recorded. Without a slash rfind gives npos, and
		// npos + 1 wraps to 0, which keeps the whole name.
		out << sha256 << "  " << image.substr(image.rfind('/') + 1) << '\n';
		out.flush();
		if (!out)
			return ClientError{"write " + temporary, errno ? errno : EIO, {}};
	}
	if (std::rename(temporary.c_str(), path.c_str()) != 0)
		return ClientError{"rename " + temporary, errno, {}};
	return {};
}

Result<std::string> read_checksum_file(const std::string &image)
{
	const std::string path = checksum_path(image);
	std::ifstream in(path);
	if (!in)
		return ClientError{"read " + path, ENOENT, "no checksum file beside the image"};
	std::string digest;
	in >> digest;
	// An empty file leaves digest empty and is refused here too, as are upper-case digits.
	if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
		return ClientError{"read " + path, EINVAL, "not a SHA-256 checksum file"};
	return digest;
}

} // namespace zsv
