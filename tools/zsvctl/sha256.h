// sha256.h: SHA-256 (FIPS 180-4), for the checksum file written beside every image, in
// the format that "sha256sum -c" reads.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zsv {

class Sha256 {
public:
	Sha256();
	void update(std::span<const std::byte> bytes);
	// The digest as 64 lower-case hex digits; the object is spent afterwards.
	std::string hex_digest();

private:
	void compress(const std::uint8_t *block);

	std::array<std::uint32_t, 8> state_;
	std::array<std::uint8_t, 64> pending_{};
	std::size_t pending_len_ = 0;
	std::uint64_t total_len_ = 0;
};

} // namespace zsv
