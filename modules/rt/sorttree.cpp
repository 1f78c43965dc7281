// sorttree.cpp: the intrusive sorted tree (see sorttree.h).
#include "rt/sorttree.h"

#include "rt/err.h"

namespace rt {

namespace {

inline void* ItemOf(const SortTree* tree, const TreeLink* link) {
  return link ? reinterpret_cast<char*>(const_cast<TreeLink*>(link)) - tree->linkOffset : nullptr;
}
inline TreeLink* LinkOf(const SortTree* tree, const void* item) {
  return reinterpret_cast<TreeLink*>(static_cast<char*>(const_cast<void*>(item)) +
                                     tree->linkOffset);
}

// Unlinks the smallest node of what still hangs under the root (its parent's
// left link, or the root, takes its right child).
TreeLink* TakeSmallest(SortTree* tree) {
  TreeLink** slot = &tree->root;
  if (!*slot) return nullptr;
  while ((*slot)->left) slot = &(*slot)->left;
  TreeLink* node = *slot;
  *slot = node->right;
  return node;
}

// Whether a new node at depth d calls for a rebuild: d > 10 and
// (2 << (d - 10)) - 1 > count. The shift is capped; beyond 62 it is always true.
bool NeedsRebuild(i32 depth, i32 count) {
  if (depth <= 10) return false;
  i32 s = depth - 10;
  if (s >= 62) return true;
  return (i64{2} << s) - 1 > count;
}

// The neighbour of `item` in the given direction by the item comparison: the
// smallest item above it (dir > 0) or the greatest below it (dir < 0).
TreeLink* Neighbour(const SortTree* tree, const void* item, int dir) {
  TreeLink* best = nullptr;
  for (TreeLink* n = tree->root; n;) {
    int c = tree->compareItems(item, ItemOf(tree, n));
    if (dir > 0) {
      if (c < 0) {
        best = n;
        n = n->left;
      } else {
        n = n->right;
      }
    } else {
      if (c > 0) {
        best = n;
        n = n->right;
      } else {
        n = n->left;
      }
    }
  }
  return best;
}

}  // namespace

TreeLink* TREE_Balance(SortTree* tree, i32 n) {
  if (n <= 0) return nullptr;
  TreeLink* left = TREE_Balance(tree, n / 2);
  TreeLink* root = TakeSmallest(tree);
  if (!root) return left;  // fewer items than asked for: nothing more to take
  root->left = left;
  root->right = TREE_Balance(tree, n - n / 2 - 1);
  return root;
}

void TREE_Insert(SortTree* tree, void* item) {
  TreeLink* link = LinkOf(tree, item);
  TreeLink** slot = &tree->root;
  i32 depth = 1;
  while (*slot) {
    int c = tree->compareItems(item, ItemOf(tree, *slot));
    if (c == 0) ERR_Raise(TREE_ERR_DUPLICATE);
    slot = c < 0 ? &(*slot)->left : &(*slot)->right;
    depth++;
  }
  link->left = nullptr;
  link->right = nullptr;
  *slot = link;
  tree->count++;
  if (NeedsRebuild(depth, tree->count)) tree->root = TREE_Balance(tree, tree->count);
}

void TREE_Remove(SortTree* tree, void* item) {
  TreeLink** slot = &tree->root;
  while (*slot) {
    int c = tree->compareItems(item, ItemOf(tree, *slot));
    if (c == 0) break;
    slot = c < 0 ? &(*slot)->left : &(*slot)->right;
  }
  TreeLink* node = *slot;
  if (!node) ERR_Raise(TREE_ERR_NOT_FOUND);
  if (!node->left) {
    *slot = node->right;
  } else if (!node->right) {
    *slot = node->left;
  } else {
    // The in-order successor takes the node's place with both of its links.
    TreeLink** succSlot = &node->right;
    while ((*succSlot)->left) succSlot = &(*succSlot)->left;
    TreeLink* succ = *succSlot;
    *succSlot = succ->right;
    succ->left = node->left;
    succ->right = node->right;
    *slot = succ;
  }
  tree->count--;
}

void* TREE_First(const SortTree* tree) {
  TreeLink* n = tree->root;
  if (!n) return nullptr;
  while (n->left) n = n->left;
  return ItemOf(tree, n);
}

void* TREE_Last(const SortTree* tree) {
  TreeLink* n = tree->root;
  if (!n) return nullptr;
  while (n->right) n = n->right;
  return ItemOf(tree, n);
}

void* TREE_Find(const SortTree* tree, const void* key, const char* relation, TreeFilter filter) {
  for (const char* r = relation; *r; r++) {
    char c = *r;
    TreeLink* hit = nullptr;
    int dir;
    if (c == '+') {
      dir = -1;
      hit = tree->root;
      if (hit)
        while (hit->right) hit = hit->right;
    } else if (c == '-') {
      dir = 1;
      hit = tree->root;
      if (hit)
        while (hit->left) hit = hit->left;
    } else {
      dir = c - '=';
      for (TreeLink* n = tree->root; n;) {
        int k = tree->compareKey(key, ItemOf(tree, n));
        if (dir == 0) {
          if (k == 0) {
            hit = n;
            break;
          }
          n = k < 0 ? n->left : n->right;
        } else if (dir < 0) {
          // An equal item counts as above the key; remember items below it.
          if (k <= 0) {
            n = n->left;
          } else {
            hit = n;
            n = n->right;
          }
        } else {
          // An equal item counts as below the key; remember items above it.
          if (k >= 0) {
            n = n->right;
          } else {
            hit = n;
            n = n->left;
          }
        }
      }
    }
    while (hit) {
      void* item = ItemOf(tree, hit);
      if (!filter || filter(item, key)) return item;
      if (dir == 0) break;  // '=' has no further candidate
      hit = Neighbour(tree, item, dir);
    }
  }
  return nullptr;
}

}  // namespace rt
