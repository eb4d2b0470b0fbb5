// sha256_test.cpp: SHA-256 against the standard's own examples, and in pieces.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tools/zsvctl/sha256.h"

namespace zsv {
namespace {

// Checks Sha256 against known hex digests and checks that feeding a text in two updates gives the
// digest of feeding it at once. Both tests use this helper, which starts a fresh Sha256 for the
// text it is given, so no state passes from one text to the next.
std::string sha256_of(std::string_view text)
{
	Sha256 hash;
	hash.update(std::as_bytes(std::span(text.data(), text.size())));
	return hash.hex_digest();
}

TEST(Sha256, MatchesTheStandardsExamples)
{
	struct Case {
		std::string input;
		const char *digest;
	};
	const Case cases[] = {
		{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
		{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
		{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(sha256_of(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(Sha256, PiecesHashAsTheWhole)
{
	const std::string text(1000, 'x');
	// The cuts lie around the 64-byte block: 55 bytes with the 0x80 byte and 8-byte length fill
	// one block, 56 need a second.
	for (std::size_t cut : {1u, 55u, 56u, 63u, 64u, 65u, 999u}) {
		Sha256 hash;
		hash.update(std::as_bytes(std::span(text.data(), cut)));
		hash.update(std::as_bytes(std::span(text.data() + cut, text.size() - cut)));
		EXPECT_EQ(hash.hex_digest(), sha256_of(text)) << "cut at " << cut;
	}
}

} // namespace
} // namespace zsv
