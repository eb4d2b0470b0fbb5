// chunk_extent.h: the extent map, an ordered map of 64-bit keys to 64-bit values on the
// kernel's red-black tree. Mappings are only added; the whole map is freed at once.
// The IO thread keeps where each chunk of the origin lies in the backing file in one.
#pragma once
#include "kapi.h"
#include "locks.h"
#include "types.h"

struct extent_node {
	kapi_rb_node node;
	u64 key;
	u64 value;
};

struct extent_map {
	kapi_spinlock_t lock; // the tree's shape
	kapi_rb_root root ZSV_GUARDED_BY(lock);
};

[[nodiscard]] int extent_init_slabs();    // 1 on success, 0 on failure
void extent_destory_slabs(); // idempotent
[[nodiscard]] int init_extent_map(extent_map **out); // 1 on success, 0 on failure
void free_extent_map(extent_map *em);
[[nodiscard]] extent_node *extent_add(extent_map *em, u64 key, u64 value); // NULL: key present or no memory; may sleep
[[nodiscard]] extent_node *extent_search(extent_map *em, u64 key);
