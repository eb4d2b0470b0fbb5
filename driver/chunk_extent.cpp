// chunk_extent.cpp: the extent map on the kernel's red-black tree, its nodes from one
// module-wide slab so that millions of chunk placements stay out of the general caches.
#include "chunk_extent.h"

#include "locks.h"
#include "log.h"

static_assert(sizeof(extent_node) == 40, "the slab and its failure message count 40-byte nodes");
static_assert(__builtin_offsetof(extent_node, node) == 0, "a tree link is its node");

namespace {

kmem_cache *extent_node_slab = nullptr;

// The link where key is or would be, and its parent.
kapi_rb_node **find_link(extent_map *em, u64 key, kapi_rb_node **parent) ZSV_REQUIRES(em->lock)
{
	kapi_rb_node **link = &em->root.rb_node;
	*parent = nullptr;
	while (*link) {
		auto *node = reinterpret_cast<extent_node *>(*link);
		if (key == node->key)
			break;
		*parent = *link;
		link = key < node->key ? &(*link)->rb_left : &(*link)->rb_right;
	}
	return link;
}

} // namespace

int extent_init_slabs()
{
	extent_node_slab = kapi_kmem_cache_create("q9_extent_node", sizeof(extent_node), KAPI_SLAB_RECLAIM_ACCOUNT);
	if (!extent_node_slab) {
		zsv_err("Failed to create extent_node slab!\n");
		return 0;
	}
	return 1;
}

void extent_destory_slabs()
{
	if (!extent_node_slab)
		return;
	kapi_kmem_cache_destroy(extent_node_slab);
	extent_node_slab = nullptr;
}

int init_extent_map(extent_map **out)
{
	auto *em = static_cast<extent_map *>(kapi_kzalloc(sizeof(extent_map), KAPI_GFP_KERNEL));
	if (!em)
		return 0;
	kapi_spin_lock_init(&em->lock, "extent_map.lock"); // the zeroed root is an empty tree
	*out = em;
	return 1;
}

// With its service over, nothing else reaches the map: nothing to lock against.
void free_extent_map(extent_map *em) ZSV_NO_THREAD_SAFETY_ANALYSIS
{
	if (!em)
		return;
	while (kapi_rb_node *first = kapi_rb_first(&em->root)) {
		kapi_rb_erase(first, &em->root);
		kapi_kmem_cache_free(extent_node_slab, first);
	}
	kapi_kfree(em);
}

extent_node *extent_add(extent_map *em, u64 key, u64 value)
{
	auto *node = extent_node_slab
			     ? static_cast<extent_node *>(kapi_kmem_cache_alloc(extent_node_slab, KAPI_GFP_KERNEL))
			     : nullptr;
	if (!node) {
		zsv_err("Failed to allocate extent size: %ld\n", static_cast<long>(sizeof(extent_node)));
		return nullptr;
	}
	node->key = key;
	node->value = value;

	bool added;
	{
		spin_guard guard(&em->lock);
		kapi_rb_node *parent;
		kapi_rb_node **link = find_link(em, key, &parent);
		added = *link == nullptr;
		if (added) {
			kapi_rb_link_node(&node->node, parent, link);
			kapi_rb_insert_color(&node->node, &em->root);
		}
	}
	if (!added) {
		kapi_kmem_cache_free(extent_node_slab, node);
		return nullptr;
	}
	return node;
}

extent_node *extent_search(extent_map *em, u64 key)
{
	spin_guard guard(&em->lock);
	kapi_rb_node *parent;
	return reinterpret_cast<extent_node *>(*find_link(em, key, &parent));
}
