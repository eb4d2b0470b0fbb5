// bit_count.h: the set bits of a word, counted in open code: a module has no libgcc to take
// __builtin_popcount's fallback from.
#pragma once
#include "types.h"

inline unsigned bits_in(u64 w)
{
	w = w - ((w >> 1) & 0x5555555555555555ull);
	w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
	w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0full;
	return static_cast<unsigned>((w * 0x0101010101010101ull) >> 56);
}
