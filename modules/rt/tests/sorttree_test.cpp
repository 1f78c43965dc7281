// sorttree_test.cpp: the intrusive sorted tree against std::set / std::multiset.
#include "rt/sorttree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rt_fixture.h"

namespace rt {
namespace {

// The link pair sits in the middle of the item, so that the offset matters.
struct Item {
  int value;
  int id;  // tie-breaker: the item order is (value, id), the key order value alone
  TreeLink link;
  int guard;
};

int CompareItems(const void* a, const void* b) {
  auto* x = static_cast<const Item*>(a);
  auto* y = static_cast<const Item*>(b);
  if (x->value != y->value) return x->value < y->value ? -1 : 1;
  return x->id < y->id ? -1 : (x->id > y->id ? 1 : 0);
}
int CompareKey(const void* key, const void* item) {
  int k = *static_cast<const int*>(key);
  int v = static_cast<const Item*>(item)->value;
  return k < v ? -1 : (k > v ? 1 : 0);
}

SortTree NewTree() { return SortTree{nullptr, 0, offsetof(Item, link), CompareItems, CompareKey}; }

int Height(const TreeLink* n) { return n ? 1 + std::max(Height(n->left), Height(n->right)) : 0; }

const Item* ItemAt(const TreeLink* l) {
  return reinterpret_cast<const Item*>(reinterpret_cast<const char*>(l) - offsetof(Item, link));
}
void InOrder(const TreeLink* n, std::vector<int>* out) {
  if (!n) return;
  InOrder(n->left, out);
  out->push_back(ItemAt(n)->value);
  InOrder(n->right, out);
}
std::vector<int> InOrder(const SortTree& t) {
  std::vector<int> v;
  InOrder(t.root, &v);
  return v;
}

const Item* Find(const SortTree& t, int key, const char* rel, TreeFilter f = nullptr) {
  return static_cast<const Item*>(TREE_Find(&t, &key, rel, f));
}

class SortTreeTest : public rttest::RuntimeTest {};

// Runs f in a region and returns the code it raised, 0 when none. The tree's
// codes are internal errors, which are always shown, never kept.
template <class F>
ErrorCode Raised(F&& f) {
  rttest::shownMessages().clear();
  if (!rttest::region(EXC_REPORT_KEEP, f)) return 0;
  return rttest::shownMessages().empty() ? 0 : rttest::shownMessages().back().code;
}

TEST_F(SortTreeTest, AscendingInsertsRebuildExactlyAtThe13th) {
  std::vector<Item> items(13);
  SortTree t = NewTree();
  for (int i = 0; i < 13; i++) {
    items[i] = {i + 1, 0, {}, 0};
    TREE_Insert(&t, &items[i]);
    // A chain up to the 12th; the 13th lands at depth 13 with 15 > 13.
    EXPECT_EQ(Height(t.root), i < 12 ? i + 1 : 4) << "after insert " << i + 1;
  }
  EXPECT_EQ(t.count, 13);
  std::vector<int> want;
  for (int i = 1; i <= 13; i++) want.push_back(i);
  EXPECT_EQ(InOrder(t), want);
}

TEST_F(SortTreeTest, InsertOnlyHeightStaysWithinTheRebuildBound) {
  for (int order = 0; order < 3; order++) {
    const int n = 5000;
    std::vector<Item> items(n);
    std::vector<int> values(n);
    for (int i = 0; i < n; i++) values[i] = order == 1 ? n - i : i;
    if (order == 2) std::shuffle(values.begin(), values.end(), std::mt19937(7));
    SortTree t = NewTree();
    for (int i = 0; i < n; i++) {
      items[i] = {values[i], 0, {}, 0};
      TREE_Insert(&t, &items[i]);
      // No rebuild happens while d <= 10 or 2^(d-9) - 1 <= count.
      int bound = std::max(10, static_cast<int>(std::floor(9 + std::log2(t.count + 1.0))));
      ASSERT_LE(Height(t.root), bound) << "order " << order << " insert " << i;
    }
    std::vector<int> got = InOrder(t);
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
  }
}

TEST_F(SortTreeTest, DuplicateAndMissingItemsRaise) {
  Item a{5, 1, {}, 0}, b{5, 1, {}, 0}, c{6, 1, {}, 0};
  SortTree t = NewTree();
  TREE_Insert(&t, &a);
  EXPECT_EQ(Raised([&] { TREE_Insert(&t, &b); }), TREE_ERR_DUPLICATE);
  EXPECT_EQ(Raised([&] { TREE_Remove(&t, &c); }), TREE_ERR_NOT_FOUND);
  EXPECT_EQ(t.count, 1);
  // Removal finds the item that is equal, not necessarily the same one.
  TREE_Remove(&t, &b);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.root, nullptr);
}

struct RelationCase {
  const char* rel;
  int key;
  int want;  // value found, 0 for none
};

TEST_F(SortTreeTest, RelationTable) {
  // Items 10, 20, 30, 40, 50.
  std::vector<Item> items(5);
  SortTree t = NewTree();
  for (int i = 0; i < 5; i++) {
    items[i] = {10 * (i + 1), 0, {}, 0};
    TREE_Insert(&t, &items[i]);
  }
  const RelationCase cases[] = {
      {"=", 30, 30},
      {"=", 35, 0},
      {"<", 30, 20},
      {">", 30, 40},
      {"<", 35, 30},
      {">", 35, 40},
      {"<", 10, 0},
      {">", 50, 0},
      {"<", 5, 0},
      {">", 55, 0},
      {"=<", 30, 30},
      {"=<", 35, 30},
      {"=>", 35, 40},
      {"=<", 5, 0},
      {"=<>", 5, 10},
      {"=>", 55, 0},
      {"=><", 55, 50},
      {"-", 999, 10},
      {"+", -999, 50},
      {"=-", 1, 10},
      {"", 30, 0},
      // Other characters act by their distance to '=': ';' like '<', '?' like '>'.
      {";", 30, 20},
      {"?", 30, 40},
      {"=?", 30, 30},
  };
  for (const auto& c : cases) {
    const Item* it = Find(t, c.key, c.rel);
    EXPECT_EQ(it ? it->value : 0, c.want) << '"' << c.rel << "\" " << c.key;
  }
  SortTree empty = NewTree();
  for (const char* rel : {"=", "<", ">", "-", "+", "=<>-+"})
    EXPECT_EQ(Find(empty, 1, rel), nullptr) << rel;
  EXPECT_EQ(TREE_First(&empty), nullptr);
  EXPECT_EQ(TREE_Last(&empty), nullptr);
}

std::vector<int> g_offered;
int RejectAll(void* item, const void*) {
  g_offered.push_back(static_cast<Item*>(item)->value);
  return 0;
}
int AcceptEven(void* item, const void*) {
  g_offered.push_back(static_cast<Item*>(item)->value);
  return static_cast<Item*>(item)->value % 20 == 0;
}

TEST_F(SortTreeTest, FilterRetriesInTheSameDirection) {
  std::vector<Item> items(9);
  SortTree t = NewTree();
  for (int i = 0; i < 9; i++) {
    items[i] = {10 * (i + 1), 0, {}, 0};  // 10 .. 90
    TREE_Insert(&t, &items[i]);
  }
  g_offered.clear();
  EXPECT_EQ(Find(t, 0, "+", RejectAll), nullptr);
  EXPECT_EQ(g_offered, (std::vector<int>{90, 80, 70, 60, 50, 40, 30, 20, 10}));

  g_offered.clear();
  EXPECT_EQ(Find(t, 0, "-", RejectAll), nullptr);
  EXPECT_EQ(g_offered.size(), 9u);
  EXPECT_TRUE(std::is_sorted(g_offered.begin(), g_offered.end()));

  struct FilterCase {
    const char* rel;
    int key;
    int want;
    std::vector<int> offered;
  };
  const FilterCase cases[] = {
      {"<", 60, 40, {50, 40}},  {">", 30, 40, {40}},
      {">", 40, 60, {50, 60}},  {"=", 50, 0, {50}},  // '=' gives up on a rejected hit
      {"=<", 50, 40, {50, 40}},                      // ... and the next character takes over
      {"+", 0, 80, {90, 80}},   {"-", 0, 20, {10, 20}},
  };
  for (const auto& c : cases) {
    g_offered.clear();
    const Item* it = Find(t, c.key, c.rel, AcceptEven);
    EXPECT_EQ(it ? it->value : 0, c.want) << c.rel << " " << c.key;
    EXPECT_EQ(g_offered, c.offered) << c.rel << " " << c.key;
  }
}

TEST_F(SortTreeTest, RemovingNodesWithTwoChildrenKeepsTheOrder) {
  // 50 with children 30 and 70, each with two children; the successor of 50
  // (60) has a right child (65).
  const int values[] = {50, 30, 70, 20, 40, 60, 80, 65};
  std::vector<Item> items(8);
  SortTree t = NewTree();
  for (int i = 0; i < 8; i++) {
    items[i] = {values[i], 0, {}, 0};
    TREE_Insert(&t, &items[i]);
  }
  Item probe{50, 0, {}, 0};
  TREE_Remove(&t, &probe);
  EXPECT_EQ(InOrder(t), (std::vector<int>{20, 30, 40, 60, 65, 70, 80}));
  probe.value = 30;
  TREE_Remove(&t, &probe);
  probe.value = 60;
  TREE_Remove(&t, &probe);
  EXPECT_EQ(InOrder(t), (std::vector<int>{20, 40, 65, 70, 80}));
  EXPECT_EQ(t.count, 5);
}

// Random inserts and removes with repeated values (distinct by id), checked
// after each step against a multiset: every relation on present and missing
// keys, and full walks up with '>' and down with '<'.
TEST_F(SortTreeTest, RandomModel) {
  std::mt19937 rng(12345);
  const int poolSize = 3000;
  std::vector<std::unique_ptr<Item>> pool;
  std::multiset<std::pair<int, int>> model;
  SortTree t = NewTree();
  std::vector<Item*> live;
  int nextId = 1;

  auto checkRelations = [&](int key) {
    // '=': any item with that value.
    const Item* eq = Find(t, key, "=");
    auto lo = model.lower_bound({key, 0});
    bool present = lo != model.end() && lo->first == key;
    ASSERT_EQ(eq != nullptr, present) << key;
    if (eq) {
      ASSERT_EQ(eq->value, key);
    }
    // '<': greatest value below the key; '>': smallest above.
    const Item* below = Find(t, key, "<");
    if (lo == model.begin()) {
      ASSERT_EQ(below, nullptr) << key;
    } else {
      ASSERT_NE(below, nullptr) << key;
      ASSERT_EQ(below->value, std::prev(lo)->first);
      ASSERT_EQ(below->id, std::prev(lo)->second) << "the greatest of the equal values";
    }
    auto hi = model.upper_bound({key, 1 << 30});
    const Item* above = Find(t, key, ">");
    if (hi == model.end()) {
      ASSERT_EQ(above, nullptr) << key;
    } else {
      ASSERT_NE(above, nullptr) << key;
      ASSERT_EQ(above->value, hi->first);
      ASSERT_EQ(above->id, hi->second) << "the smallest of the equal values";
    }
  };

  for (int step = 0; step < 20000; step++) {
    int op = rng() % 100;
    if (op < 55 && static_cast<int>(live.size()) < poolSize) {
      pool.push_back(std::make_unique<Item>(Item{static_cast<int>(rng() % 1000), nextId++, {}, 0}));
      Item* it = pool.back().get();
      TREE_Insert(&t, it);
      model.insert({it->value, it->id});
      live.push_back(it);
    } else if (!live.empty()) {
      size_t k = rng() % live.size();
      Item probe = *live[k];
      TREE_Remove(&t, &probe);
      model.erase(model.find({probe.value, probe.id}));
      live[k] = live.back();
      live.pop_back();
    }
    ASSERT_EQ(t.count, static_cast<i32>(model.size()));
    ASSERT_NO_FATAL_FAILURE(checkRelations(static_cast<int>(rng() % 1002) - 1));
    if (step % 500 == 0) {
      // Searches go by the key (the value) alone, so the walks visit each
      // distinct value once: '>' up from the first, '<' down from the last.
      std::vector<int> up, down, want;
      for (auto& p : model) {
        if (want.empty() || want.back() != p.first) want.push_back(p.first);
      }
      for (auto* it = static_cast<const Item*>(TREE_First(&t)); it; it = Find(t, it->value, ">")) {
        up.push_back(it->value);
      }
      for (auto* it = static_cast<const Item*>(TREE_Last(&t)); it; it = Find(t, it->value, "<")) {
        down.push_back(it->value);
      }
      std::reverse(down.begin(), down.end());
      ASSERT_EQ(up, want);
      ASSERT_EQ(down, want);
      std::vector<int> all;
      for (auto& p : model) all.push_back(p.first);
      ASSERT_EQ(InOrder(t), all);
      for (const Item* it : live) ASSERT_EQ(it->guard, 0);
    }
  }
}

}  // namespace
}  // namespace rt
