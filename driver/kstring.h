// kstring.h: the few string and memory helpers the driver needs, bounded by the size of
// the field they work on so that an unterminated field is never read past its end.
#pragma once

using size_t = decltype(sizeof(0));

inline void *zsv_memcpy(void *to, const void *from, size_t n) { return __builtin_memcpy(to, from, n); }
inline void *zsv_memset(void *to, int c, size_t n) { return __builtin_memset(to, c, n); }

// Length of s, looking at most at max bytes.
inline size_t zsv_strnlen(const char *s, size_t max)
{
	size_t n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

// strncmp: compare at most max bytes.
[[nodiscard]] inline int zsv_strncmp(const char *a, const char *b, size_t max)
{
	for (size_t i = 0; i < max; i++) {
		unsigned char ca = a[i], cb = b[i];
		if (ca != cb)
			return ca < cb ? -1 : 1;
		if (!ca)
			break;
	}
	return 0;
}

// True when s begins with prefix.
[[nodiscard]] inline bool zsv_starts_with(const char *s, const char *prefix)
{
	for (; *prefix; s++, prefix++)
		if (*s != *prefix)
			return false;
	return true;
}

// True when the field of size bytes holds a NUL, i.e. a terminated string.
[[nodiscard]] inline bool zsv_terminated(const char *field, size_t size) { return zsv_strnlen(field, size) < size; }
