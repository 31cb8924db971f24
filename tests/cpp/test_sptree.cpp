// Splay tree set: order of traversal and removal, equal items, the
// lookup-splay rhythm, pools and allocation failures. After each change
// the tree's links are checked as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <vector>

#include "lib/sptree.h"
#include "lib/xmalloc.h"

using namespace qv;

namespace {

struct Item {
  int key;
  int serial;  // tells equal keys apart
};

int by_key(const void* a, const void* b) {
  const int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
  return x < y ? -1 : x > y;
}

struct SetGuard {
  Splay_Tree* set;
  explicit SetGuard(Splay_Tree* s) : set(s) {}
  ~SetGuard() { SP_freeset(set); }
};

// Parent links agree with child links, the root has no parent, the in-order
// sequence is ordered, and it holds no_of_items nodes.
void check_tree(const Splay_Tree* set) {
  ASSERT_EQ(set->root == nullptr, set->no_of_items == 0);
  if (set->root) {
    ASSERT_EQ(set->root->par, nullptr);
  }
  std::vector<const node_rec*> stack;
  const node_rec* n = set->root;
  const Item* prev = nullptr;
  int count = 0;
  while (n || !stack.empty()) {
    while (n) {
      if (n->left) {
        ASSERT_EQ(n->left->par, n);
      }
      if (n->rght) {
        ASSERT_EQ(n->rght->par, n);
      }
      stack.push_back(n);
      n = n->left;
    }
    n = stack.back();
    stack.pop_back();
    const Item* item = static_cast<const Item*>(n->datsun);
    if (prev) {
      ASSERT_LE(prev->key, item->key);
    }
    prev = item;
    ++count;
    n = n->rght;
  }
  ASSERT_EQ(count, set->no_of_items);
}

std::vector<Item> shuffled_items(size_t n, int key_range, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<Item> items(n);
  for (size_t i = 0; i < n; ++i) items[i] = {int(gen() % unsigned(key_range)) - key_range / 2, int(i)};
  return items;
}

// Keys ascending, equal keys in insertion (serial) order.
std::vector<const Item*> expected_order(const std::vector<Item>& items) {
  std::vector<const Item*> order;
  for (const Item& item : items) order.push_back(&item);
  std::stable_sort(order.begin(), order.end(), [](const Item* a, const Item* b) { return a->key < b->key; });
  return order;
}

}  // namespace

TEST(SplayTree, FirstInsertBecomesRootAndTakesAPool) {
  SetGuard g(SP_createset(by_key));
  Splay_Tree* set = g.set;
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->mem_in_use, sizeof(set_rec));
  EXPECT_EQ(set->pool, nullptr);
  EXPECT_EQ(SP_get_first(set), nullptr);
  EXPECT_EQ(SP_get_next(set), nullptr);

  Item a{5, 0};
  EXPECT_EQ(SP_insert(&a, set), &a);
  ASSERT_NE(set->root, nullptr);
  EXPECT_EQ(set->root->datsun, &a);
  EXPECT_EQ(set->no_of_items, 1);
  ASSERT_NE(set->pool, nullptr);
  EXPECT_EQ(set->pool->length, 1024);
  EXPECT_EQ(set->mem_in_use, sizeof(set_rec) + offsetof(pool_rec, nodes) + 1024 * sizeof(node_rec));
  EXPECT_EQ(SP_get_next(set), nullptr);  // the root has no right subtree
}

// Traversal and repeated removal give ascending keys, equal keys in the
// order they were inserted; the shapes differ (random order, ascending and
// descending runs build long paths).
TEST(SplayTree, TraversalAndDeleteMinAscend) {
  std::vector<std::vector<Item>> inputs = {shuffled_items(3000, 1 << 20, 1), shuffled_items(3000, 40, 2)};
  std::vector<Item> ascending, descending;
  for (int i = 0; i < 2000; ++i) ascending.push_back({i, i}), descending.push_back({-i, i});
  inputs.push_back(ascending);
  inputs.push_back(descending);

  for (std::vector<Item>& items : inputs) {
    const std::vector<const Item*> want = expected_order(items);
    SetGuard g(SP_createset(by_key));
    for (Item& item : items) ASSERT_EQ(SP_insert(&item, g.set), &item);
    ASSERT_NO_FATAL_FAILURE(check_tree(g.set));

    std::vector<const void*> seen;
    for (void* p = SP_get_first(g.set); p; p = SP_get_next(g.set)) seen.push_back(p);
    ASSERT_TRUE(std::equal(seen.begin(), seen.end(), want.begin(), want.end()));
    ASSERT_NO_FATAL_FAILURE(check_tree(g.set));

    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(SP_deletemin(g.set), want[i]) << "removal " << i;
      if (i % 97 == 0) {
        ASSERT_NO_FATAL_FAILURE(check_tree(g.set));
      }
    }
    EXPECT_EQ(SP_deletemin(g.set), nullptr);
    EXPECT_EQ(g.set->no_of_items, 0);
    EXPECT_EQ(g.set->root, nullptr);
  }
}

// Splaying the deepest node of a path roughly halves the path's depth
// (zig-zig rotates the grandparent first); plain rotation to the root would
// leave a path of six below it.
TEST(SplayTree, SplayFoldsAPath) {
  std::vector<Item> items;
  for (int i = 1; i <= 7; ++i) items.push_back({i, i});
  SetGuard g(SP_createset(by_key));
  for (Item& item : items) SP_insert(&item, g.set);  // a left path from 7 down to 1
  SP_get_first(g.set);
  std::vector<int> preorder;
  std::vector<const node_rec*> stack{g.set->root};
  while (!stack.empty()) {
    const node_rec* n = stack.back();
    stack.pop_back();
    if (!n) continue;
    preorder.push_back(static_cast<const Item*>(n->datsun)->key);
    stack.push_back(n->rght);
    stack.push_back(n->left);
  }
  EXPECT_EQ(preorder, (std::vector<int>{1, 6, 4, 2, 3, 5, 7}));
  ASSERT_NO_FATAL_FAILURE(check_tree(g.set));
}

TEST(SplayTree, MemberFindsStoredItems) {
  std::vector<Item> items = shuffled_items(500, 200, 3);
  SetGuard g(SP_createset(by_key));
  for (Item& item : items) SP_insert(&item, g.set);
  for (int key = -150; key < 150; ++key) {
    Item probe{key, -1};
    const bool present = std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.key == key; });
    const Item* found = static_cast<const Item*>(SP_member(&probe, g.set));
    if (!present) {
      EXPECT_EQ(found, nullptr) << key;
    } else {
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(found->key, key);
      EXPECT_TRUE(found >= items.data() && found < items.data() + items.size());  // stored as given
    }
  }
  ASSERT_NO_FATAL_FAILURE(check_tree(g.set));
}

// One hit in four splays, counted across sets: find the phase with hits on
// items away from the root, then check the next eight hits.
TEST(SplayTree, EveryFourthHitSplays) {
  std::vector<Item> items;
  for (int i = 0; i < 64; ++i) items.push_back({i, i});
  SetGuard g(SP_createset(by_key));
  for (Item& item : items) SP_insert(&item, g.set);  // item 63 is the root
  int next_key = 0;
  auto hit_splays = [&] {
    Item probe{next_key++, -1};
    EXPECT_NE(g.set->root->datsun, &items[size_t(probe.key)]);
    EXPECT_EQ(SP_member(&probe, g.set), &items[size_t(probe.key)]);
    return g.set->root->datsun == &items[size_t(probe.key)];
  };
  int tries = 0;
  while (!hit_splays()) ASSERT_LT(++tries, 4);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(hit_splays());
    EXPECT_TRUE(hit_splays());
  }
  ASSERT_NO_FATAL_FAILURE(check_tree(g.set));
}

TEST(SplayTree, InsertionAfterAFullPoolTakesASecondPool) {
  std::vector<Item> items = shuffled_items(1025, 1000, 4);
  SetGuard g(SP_createset(by_key));
  const uint32_t pool_size = uint32_t(offsetof(pool_rec, nodes) + 1024 * sizeof(node_rec));
  for (size_t i = 0; i < 1024; ++i) SP_insert(&items[i], g.set);
  EXPECT_EQ(g.set->mem_in_use, sizeof(set_rec) + pool_size);
  EXPECT_EQ(g.set->pool->pos, 1024);
  EXPECT_EQ(g.set->pool->next, nullptr);

  SP_insert(&items[1024], g.set);
  EXPECT_EQ(g.set->mem_in_use, sizeof(set_rec) + 2 * pool_size);
  EXPECT_EQ(g.set->pool->pos, 1);
  EXPECT_NE(g.set->pool->next, nullptr);
  EXPECT_EQ(g.set->no_of_items, 1025);
  ASSERT_NO_FATAL_FAILURE(check_tree(g.set));
}

TEST(SplayTree, AllocationFailures) {
  struct HookGuard {
    ~HookGuard() { reset_allocation_hooks(); }
  } hooks;
  Xmalloc = [](size_t) -> void* { return nullptr; };
  EXPECT_EQ(SP_createset(by_key), nullptr);

  reset_allocation_hooks();
  std::vector<Item> items = shuffled_items(1025, 100, 5);
  SetGuard g(SP_createset(by_key));
  Xmalloc = [](size_t) -> void* { return nullptr; };
  EXPECT_EQ(SP_insert(&items[0], g.set), nullptr);
  EXPECT_EQ(g.set->no_of_items, 0);
  EXPECT_EQ(g.set->root, nullptr);

  // A full pool needs a new one; without it the set stays as it was.
  reset_allocation_hooks();
  for (size_t i = 0; i < 1024; ++i) SP_insert(&items[i], g.set);
  const uint32_t mem = g.set->mem_in_use;
  Xmalloc = [](size_t) -> void* { return nullptr; };
  EXPECT_EQ(SP_insert(&items[1024], g.set), nullptr);
  EXPECT_EQ(g.set->no_of_items, 1024);
  EXPECT_EQ(g.set->mem_in_use, mem);
  ASSERT_NO_FATAL_FAILURE(check_tree(g.set));
}
