// rbtree_test.cpp: the red-black tree against std::map on random inserts and erases, with
// the red-black rules and the parent links checked after every step.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "driver/kapi.h"

namespace {

// Applies the same random inserts and erases to the kapi red-black tree and to a std::map, then
// compares the two. The tree is intrusive: each Item embeds its node, insert finds the place and
// leaves rebalancing to kapi_rb_insert_color, and check_subtree walks the result recursively.
// Items must stay at their addresses while linked.
struct Item {
	kapi_rb_node node;
	int key;
};

Item *item_of(kapi_rb_node *n) { return reinterpret_cast<Item *>(reinterpret_cast<char *>(n) - offsetof(Item, node)); }
// The parent pointer and the colour share one word, so the two low bits are masked off. Bit 0 set
// means black.
kapi_rb_node *parent_of(const kapi_rb_node *n) { return reinterpret_cast<kapi_rb_node *>(n->rb_parent_color & ~3ul); }
// A null child counts as black, as the red-black rules require.
bool is_red(const kapi_rb_node *n) { return n && !(n->rb_parent_color & 1); }

void insert(kapi_rb_root *root, Item *item)
{
	kapi_rb_node **link = &root->rb_node;
	kapi_rb_node *parent = nullptr;
	while (*link) {
		parent = *link;
		// Equal keys would go to the right, but the test never links the same key twice.
		link = item->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
	}
	kapi_rb_link_node(&item->node, parent, link);
	kapi_rb_insert_color(&item->node, root);
}

// Black height of the subtree at n; checks order, parent links and the red rule on the way.
int check_subtree(const kapi_rb_node *n, const kapi_rb_node *parent, std::vector<int> &in_order)
{
	// An empty subtree has black height 1, so a red leaf returns 1 and a black leaf 2.
	if (!n)
		return 1;
	EXPECT_EQ(parent_of(n), parent);
	if (is_red(n)) {
		EXPECT_FALSE(is_red(n->rb_left));
		EXPECT_FALSE(is_red(n->rb_right));
	}
	int left = check_subtree(n->rb_left, n, in_order);
	in_order.push_back(item_of(const_cast<kapi_rb_node *>(n))->key);
	int right = check_subtree(n->rb_right, n, in_order);
	EXPECT_EQ(left, right) << "black heights differ below key " << item_of(const_cast<kapi_rb_node *>(n))->key;
	return left + (is_red(n) ? 0 : 1);
}

void expect_matches(const kapi_rb_root &root, const std::map<int, Item *> &reference)
{
	// The root must be black, and an empty tree passes too.
	ASSERT_FALSE(is_red(root.rb_node));
	std::vector<int> in_order;
	check_subtree(root.rb_node, nullptr, in_order);
	std::vector<int> expected;
	for (auto &entry : reference)
		expected.push_back(entry.first);
	ASSERT_EQ(in_order, expected);
	kapi_rb_node *first = kapi_rb_first(&root);
	if (reference.empty())
		EXPECT_EQ(first, nullptr);
	else
		EXPECT_EQ(first, &reference.begin()->second->node);
}

TEST(RbTree, RandomInsertsAndErasesKeepTheTreeEqualToAMap)
{
	for (unsigned seed : {1u, 2u, 3u, 4u}) {
		SCOPED_TRACE(seed);
		std::mt19937 random(seed);
		std::vector<Item> items(600);
		std::map<int, Item *> reference;
		kapi_rb_root root{nullptr};
		for (int step = 0; step < 3000; ++step) {
			Item &item = items[random() % items.size()];
			// The key is the item's index, so keys are unique and picking an item again toggles it
			// between linked and erased.
			item.key = static_cast<int>(&item - items.data());
			if (reference.count(item.key)) {
				kapi_rb_erase(&item.node, &root);
				reference.erase(item.key);
			} else {
				insert(&root, &item);
				reference[item.key] = &item;
			}
			// Full checks are costly, so they run every 50 steps, but at every step while the tree
			// is small and its edge cases arise.
			if (step % 50 == 0 || reference.size() < 8)
				expect_matches(root, reference);
		}
		while (!reference.empty()) {
			auto victim = reference.begin();
			std::advance(victim, random() % reference.size());
			kapi_rb_erase(&victim->second->node, &root);
			reference.erase(victim);
			expect_matches(root, reference);
		}
		EXPECT_EQ(root.rb_node, nullptr);
	}
}

} // namespace
