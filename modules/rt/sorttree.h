// sorttree.h: the intrusive sorted tree.
//
// A SortTree is a binary search tree whose items carry their own link pair, at
// an offset the tree is told, so the tree allocates nothing. It is not kept
// balanced on every change: when an insertion lands much deeper than a perfect
// tree of that size would need (depth d > 10 and 2^(d-9) - 1 > count), the
// whole tree is rebuilt perfectly balanced in place, consuming it in ascending
// order without extra memory.
//
// A link points to the link pair of another item, not to the item; the item is
// the link's address minus the link offset.
//
// Searches take relation strings, tried character by character until one
// succeeds: '=' equal, '<' greatest below the key, '>' smallest above, '-'
// first, '+' last. Any other character acts by its distance to '=': below it
// like '<', above it like '>' (the keyed file, by contrast, refuses unknown
// characters). An optional filter may reject a hit; the search then goes on in
// the same direction from the rejected item.
//
// Errors (raised): 0x3050001 an equal item is already in the tree, 0x3050002
// the item to remove is not in it. Not thread-safe: the owner guards the tree.
#pragma once

#include "rt/rt_base.h"

namespace rt {

constexpr ErrorCode TREE_ERR_DUPLICATE = 0x3050001;
constexpr ErrorCode TREE_ERR_NOT_FOUND = 0x3050002;

// The link pair inside every item.
struct TreeLink {
  TreeLink* left;
  TreeLink* right;
};

// Item comparison (a, b) and key comparison (key, item): negative, 0 or
// positive as the first argument sorts before, equal to or after the second.
using TreeItemCompare = int (*)(const void* a, const void* b);
using TreeKeyCompare = int (*)(const void* key, const void* item);
// A filter gets the candidate item and the search key; non-zero accepts it.
using TreeFilter = int (*)(void* item, const void* key);

// The header, embedded in the owner's structure. The caller sets it up: root
// null, count 0, the link offset and both comparisons.
struct SortTree {
  TreeLink* root;
  i32 count;
  u32 linkOffset;  // byte offset of the TreeLink inside an item
  TreeItemCompare compareItems;
  TreeKeyCompare compareKey;
};

void TREE_Insert(SortTree* tree, void* item);
void TREE_Remove(SortTree* tree, void* item);
void* TREE_First(const SortTree* tree);
void* TREE_Last(const SortTree* tree);
// The item found by the first relation character that succeeds, null when none.
void* TREE_Find(const SortTree* tree, const void* key, const char* relation, TreeFilter filter);
// Builds a perfectly balanced subtree of n nodes from the n smallest items still
// hanging under tree->root, unlinking them from it; returns the subtree's root
// link (null for n = 0). The rebuild worker of TREE_Insert.
TreeLink* TREE_Balance(SortTree* tree, i32 n);

}  // namespace rt
