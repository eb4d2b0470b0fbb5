// checksum_file.cpp: writing and parsing the one-line checksum file.
#include "tools/zsvctl/checksum_file.h"

#include <cerrno>
#include <fstream>

#include "tools/zsvctl/replace_file.h"

namespace zsv {

// Keeps an image's digest in a file beside it. Writer and reader both take the path from here, so
// they agree on the name.
std::string checksum_path(const std::string &image) { return image + ".sha256"; }

Result<void> write_checksum_file(const std::string &image, const std::string &sha256)
{
	// Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole name.
	return replace_file(checksum_path(image), [&](std::ostream &out) {
		out << sha256 << "  " << image.substr(image.rfind('/') + 1) << '\n';
	});
}

Result<std::string> read_checksum_file(const std::string &image)
{
	const std::string path = checksum_path(image);
	std::ifstream in(path);
	if (!in)
		return ClientError{"read " + path, ENOENT, "no checksum file beside the image"};
	std::string digest;
	in >> digest;
	// An empty file fails here too, as do uppercase digits; the file name after the digest is not
	// compared.
	if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
		return ClientError{"read " + path, EINVAL, "not a SHA-256 checksum file"};
	return digest;
}

} // namespace zsv
