// change_map.h: which parts of a device were written, in units of 64 KiB, as the agent
// gathers it from the driver's change records and an incremental backup consumes it. A
// unit is marked when any sector in it was written; copying a whole unit from the
// snapshot is always right, so a coarse map only costs bytes, never correctness.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/client/result.h"

namespace zsv {

inline constexpr std::uint64_t kMapUnit = 64 * 1024;
inline constexpr std::uint64_t kSectorsPerUnit = kMapUnit / 512;

class ChangeMap {
public:
	void mark(std::uint64_t start_sector, std::uint64_t num_sectors);
	void merge(const ChangeMap &other);
	bool contains(std::uint64_t unit) const;
	std::vector<std::uint64_t> units() const; // the marked units, ascending
	std::uint64_t count() const;
	bool operator==(const ChangeMap &) const;

	// On disk: the marked units' bit words, little-endian 64-bit, behind a magic line.
	// save writes a temporary and renames it, so a reader never sees half a map.
	Result<void> save(const std::string &path) const;
	static Result<ChangeMap> load(const std::string &path);

private:
	std::vector<std::uint64_t> words_;
};

} // namespace zsv
