// list.h: the kernel's intrusive doubly linked list, for the driver's own records.
// A list_head is embedded in each member; an empty head points at itself.
#pragma once

struct list_head {
	list_head *next;
	list_head *prev;
};

// A head that is empty from the first instruction on (constant-initialised, so it needs
// no constructor: the kernel never runs global constructors).
#define LIST_HEAD_INIT(name) { &(name), &(name) }

inline void INIT_LIST_HEAD(list_head *head) { head->next = head->prev = head; }
[[nodiscard]] inline bool list_empty(const list_head *head) { return head->next == head; }

inline void __list_insert(list_head *entry, list_head *prev, list_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	prev->next = entry;
}
inline void list_add(list_head *entry, list_head *head) { __list_insert(entry, head, head->next); }
inline void list_add_tail(list_head *entry, list_head *head) { __list_insert(entry, head->prev, head); }

// Unlink entry and leave it self-linked, so a second list_del is harmless.
inline void list_del_init(list_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
	INIT_LIST_HEAD(entry);
}

// Move every entry of from to the tail of to; from becomes empty.
inline void list_splice_tail_init(list_head *from, list_head *to)
{
	if (list_empty(from))
		return;
	list_head *first = from->next, *last = from->prev;
	first->prev = to->prev;
	to->prev->next = first;
	last->next = to;
	to->prev = last;
	INIT_LIST_HEAD(from);
}

// The record that embeds member at ptr.
#define list_entry(ptr, type, member) \
	(reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - __builtin_offsetof(type, member)))

#define list_for_each_entry(pos, head, member)                                        \
	for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))

// As list_for_each_entry, but pos may be unlinked and freed inside the loop.
#define list_for_each_entry_safe(pos, n, head, member)                                \
	for (pos = list_entry((head)->next, __typeof__(*pos), member),                     \
	    n = list_entry(pos->member.next, __typeof__(*pos), member);                    \
	     &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))
