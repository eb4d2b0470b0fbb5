// SPDX-License-Identifier: GPL-2.0
/* kapi_rbtree.c: the kernel's red-black tree over kapi's node and root, which are laid out
 * exactly as struct rb_node and struct rb_root (proved below). */
#include <linux/rbtree.h>
#include <linux/stddef.h>
#include "kapi.h"

static_assert(sizeof(struct kapi_rb_node) == sizeof(struct rb_node));
static_assert(__alignof__(struct kapi_rb_node) == __alignof__(struct rb_node));
static_assert(offsetof(struct kapi_rb_node, rb_parent_color) == offsetof(struct rb_node, __rb_parent_color));
static_assert(offsetof(struct kapi_rb_node, rb_right) == offsetof(struct rb_node, rb_right));
static_assert(offsetof(struct kapi_rb_node, rb_left) == offsetof(struct rb_node, rb_left));
static_assert(sizeof(struct kapi_rb_root) == sizeof(struct rb_root));
static_assert(offsetof(struct kapi_rb_root, rb_node) == offsetof(struct rb_root, rb_node));

void kapi_rb_insert_color(struct kapi_rb_node *node, struct kapi_rb_root *root)
{
	rb_insert_color((struct rb_node *)node, (struct rb_root *)root);
}

void kapi_rb_erase(struct kapi_rb_node *node, struct kapi_rb_root *root)
{
	rb_erase((struct rb_node *)node, (struct rb_root *)root);
}

struct kapi_rb_node *kapi_rb_first(const struct kapi_rb_root *root)
{
	return (struct kapi_rb_node *)rb_first((const struct rb_root *)root);
}
