// rbtree.cpp: the red-black tree on the kernel's node layout (parent pointer and colour
// in one word, colour in bit 0, red = 0), after the textbook insert and delete fix-ups
// with null leaves taken as black.
#include "driver/kapi.h"

namespace {
using Node = kapi_rb_node;
constexpr unsigned long BLACK = 1;

Node *parent_of(const Node *n) { return reinterpret_cast<Node *>(n->rb_parent_color & ~3ul); }
bool is_black(const Node *n) { return !n || (n->rb_parent_color & BLACK); }
bool is_red(const Node *n) { return !is_black(n); }
void set_parent(Node *n, Node *parent)
{
	n->rb_parent_color = reinterpret_cast<unsigned long>(parent) | (n->rb_parent_color & BLACK);
}
void set_black(Node *n) { n->rb_parent_color |= BLACK; }
void set_red(Node *n) { n->rb_parent_color &= ~BLACK; }
void copy_colour(Node *to, const Node *from)
{
	to->rb_parent_color = (to->rb_parent_color & ~BLACK) | (from->rb_parent_color & BLACK);
}

// Puts to where from hangs below from's parent (or at the root).
void replace_child(Node *from, Node *to, Node *parent, kapi_rb_root *root)
{
	if (!parent)
		root->rb_node = to;
	else if (parent->rb_left == from)
		parent->rb_left = to;
	else
		parent->rb_right = to;
}

void rotate_left(Node *x, kapi_rb_root *root)
{
	Node *y = x->rb_right;
	Node *parent = parent_of(x);
	x->rb_right = y->rb_left;
	if (y->rb_left)
		set_parent(y->rb_left, x);
	set_parent(y, parent);
	replace_child(x, y, parent, root);
	y->rb_left = x;
	set_parent(x, y);
}

void rotate_right(Node *x, kapi_rb_root *root)
{
	Node *y = x->rb_left;
	Node *parent = parent_of(x);
	x->rb_left = y->rb_right;
	if (y->rb_right)
		set_parent(y->rb_right, x);
	set_parent(y, parent);
	replace_child(x, y, parent, root);
	y->rb_right = x;
	set_parent(x, y);
}

// Restores the black heights after a black node was removed above x (x may be null, a
// leaf below parent).
void erase_fixup(Node *x, Node *parent, kapi_rb_root *root)
{
	while (x != root->rb_node && is_black(x)) {
		if (x == parent->rb_left) {
			Node *w = parent->rb_right;
			if (is_red(w)) {
				set_black(w);
				set_red(parent);
				rotate_left(parent, root);
				w = parent->rb_right;
			}
			if (is_black(w->rb_left) && is_black(w->rb_right)) {
				set_red(w);
				x = parent;
				parent = parent_of(x);
				continue;
			}
			if (is_black(w->rb_right)) {
				set_black(w->rb_left);
				set_red(w);
				rotate_right(w, root);
				w = parent->rb_right;
			}
			copy_colour(w, parent);
			set_black(parent);
			set_black(w->rb_right);
			rotate_left(parent, root);
		} else {
			Node *w = parent->rb_left;
			if (is_red(w)) {
				set_black(w);
				set_red(parent);
				rotate_right(parent, root);
				w = parent->rb_left;
			}
			if (is_black(w->rb_left) && is_black(w->rb_right)) {
				set_red(w);
				x = parent;
				parent = parent_of(x);
				continue;
			}
			if (is_black(w->rb_left)) {
				set_black(w->rb_right);
				set_red(w);
				rotate_left(w, root);
				w = parent->rb_left;
			}
			copy_colour(w, parent);
			set_black(parent);
			set_black(w->rb_left);
			rotate_right(parent, root);
		}
		x = root->rb_node;
	}
	if (x)
		set_black(x);
}
} // namespace

extern "C" {

void kapi_rb_insert_color(struct kapi_rb_node *node, struct kapi_rb_root *root)
{
	Node *z = node;
	while (is_red(parent_of(z))) {
		Node *parent = parent_of(z);
		Node *grand = parent_of(parent); // a red parent is never the root
		bool left = parent == grand->rb_left;
		Node *uncle = left ? grand->rb_right : grand->rb_left;
		if (is_red(uncle)) {
			set_black(parent);
			set_black(uncle);
			set_red(grand);
			z = grand;
			continue;
		}
		if (z == (left ? parent->rb_right : parent->rb_left)) {
			z = parent;
			left ? rotate_left(z, root) : rotate_right(z, root);
			parent = parent_of(z);
		}
		set_black(parent);
		set_red(grand);
		left ? rotate_right(grand, root) : rotate_left(grand, root);
	}
	set_black(root->rb_node);
}

void kapi_rb_erase(struct kapi_rb_node *node, struct kapi_rb_root *root)
{
	Node *z = node;
	Node *x;
	Node *x_parent;
	bool removed_black;
	if (!z->rb_left || !z->rb_right) {
		// z has at most one child, which takes its place.
		x = z->rb_left ? z->rb_left : z->rb_right;
		x_parent = parent_of(z);
		removed_black = is_black(z);
		if (x)
			set_parent(x, x_parent);
		replace_child(z, x, x_parent, root);
	} else {
		// z's successor y (leftmost of the right subtree) takes z's place and colour.
		Node *y = z->rb_right;
		while (y->rb_left)
			y = y->rb_left;
		removed_black = is_black(y);
		x = y->rb_right;
		if (parent_of(y) == z) {
			x_parent = y;
		} else {
			x_parent = parent_of(y);
			x_parent->rb_left = x;
			if (x)
				set_parent(x, x_parent);
			y->rb_right = z->rb_right;
			set_parent(z->rb_right, y);
		}
		Node *zp = parent_of(z);
		replace_child(z, y, zp, root);
		y->rb_parent_color = z->rb_parent_color; // z's parent and colour
		y->rb_left = z->rb_left;
		set_parent(z->rb_left, y);
	}
	if (removed_black)
		erase_fixup(x, x_parent, root);
}

struct kapi_rb_node *kapi_rb_first(const struct kapi_rb_root *root)
{
	Node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

} // extern "C"
