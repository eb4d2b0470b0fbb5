// change_map.cpp: a growable bitmap of 64 KiB units and its file.
#include "tools/zsvctl/change_map.h"

#include <bit>
#include <cerrno>
#include <fstream>

#include "tools/zsvctl/replace_file.h"

namespace zsv {
namespace {

// Keeps one bit per unit in 64-bit words that grow to the highest unit marked, so a unit beyond
// the last word counts as unmarked. mark and merge only ever set bits; units and count read them
// back. save and load carry the words through a file that begins with this line.
constexpr const char *kMagic = "zsv-change-map 1\n";

} // namespace

void ChangeMap::mark(std::uint64_t start_sector, std::uint64_t num_sectors)
{
	// With no sectors, the "- 1" below would name the sector before the start, and wrap to a huge
	// unit at sector 0.
	if (num_sectors == 0)
		return;
	const std::uint64_t first = start_sector / kSectorsPerUnit;
	// The last sector written, not the one after it: sectors 0 to 127 mark unit 0 only, while 16
	// sectors from 120 mark units 0 and 1.
	const std::uint64_t last = (start_sector + num_sectors - 1) / kSectorsPerUnit;
	if (words_.size() <= last / 64)
		words_.resize(last / 64 + 1, 0);
	for (std::uint64_t unit = first; unit <= last; unit++)
		words_[unit / 64] |= std::uint64_t{1} << (unit % 64);
}

void ChangeMap::merge(const ChangeMap &other)
{
	if (words_.size() < other.words_.size())
		words_.resize(other.words_.size(), 0);
	for (std::size_t i = 0; i < other.words_.size(); i++)
		words_[i] |= other.words_[i];
}

bool ChangeMap::contains(std::uint64_t unit) const
{
	return unit / 64 < words_.size() && (words_[unit / 64] >> (unit % 64) & 1);
}

std::vector<std::uint64_t> ChangeMap::units() const
{
	std::vector<std::uint64_t> marked;
	// word &= word - 1 clears the lowest set bit, so a word of binary 1010 yields units 1 and 3,
	// in ascending order.
	for (std::size_t i = 0; i < words_.size(); i++)
		for (std::uint64_t word = words_[i]; word; word &= word - 1)
			marked.push_back(i * 64 + static_cast<std::uint64_t>(std::countr_zero(word)));
	return marked;
}

std::uint64_t ChangeMap::count() const
{
	std::uint64_t n = 0;
	for (std::uint64_t word : words_)
		n += static_cast<std::uint64_t>(std::popcount(word));
	return n;
}

// Comparing units rather than words makes maps equal even if one has extra zero words at its end.
bool ChangeMap::operator==(const ChangeMap &other) const { return units() == other.units(); }

Result<void> ChangeMap::save(const std::string &path) const
{
	return replace_file(path, [this](std::ostream &out) {
		out << kMagic;
		for (std::uint64_t word : words_)
			for (int byte = 0; byte < 8; byte++)
				out.put(static_cast<char>(word >> (8 * byte)));
	});
}

Result<ChangeMap> ChangeMap::load(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return ClientError{"read " + path, ENOENT, {}};
	std::string magic;
	std::getline(in, magic);
	if (magic + "\n" != kMagic)
		return ClientError{"read " + path, EINVAL, "not a change map"};
	ChangeMap map;
	char bytes[8];
	while (in.read(bytes, 8)) {
		std::uint64_t word = 0;
		for (int byte = 0; byte < 8; byte++)
			word |= std::uint64_t{static_cast<unsigned char>(bytes[byte])} << (8 * byte);
		map.words_.push_back(word);
	}
	// The failed last read leaves its byte count: 20 bytes after the magic line give two words and
	// 4 left over, which is refused.
	if (in.gcount() != 0)
		return ClientError{"read " + path, EINVAL, "a change map cut short"};
	return map;
}

} // namespace zsv
