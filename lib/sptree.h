// An ordered set of caller-owned items in a splay tree.
//
// Items are pointers ordered by the caller's comparison and stored as given:
// the set never copies or releases them, and equal items may be inserted
// more than once (a later one orders after its equals). Nodes come from
// pools of `pool_chunks` nodes, allocated with Xmalloc as needed and never
// handed back before the whole set is freed. A null item cannot be told
// apart from the null that means "none".
#pragma once

#include <cstdint>

namespace qv {

struct node_rec {
  node_rec* left;
  node_rec* rght;
  node_rec* par;
  void* datsun;  // the item
};

// One block of nodes; `next` is the pool allocated before this one.
struct pool_rec {
  int32_t length;  // nodes in the block
  int32_t pos;     // nodes handed out
  pool_rec* next;
  node_rec nodes[];
};

// Negative when the first item orders before the second, 0 when equal.
using sp_compare = int (*)(const void* a, const void* b);

struct set_rec {
  int32_t no_of_items;
  uint32_t mem_in_use;  // bytes: this record plus every pool
  sp_compare cmp;
  node_rec* root;
  pool_rec* pool;  // the newest pool
  int32_t pool_chunks;
};
using Splay_Tree = set_rec;

// A new empty set; null when it cannot be allocated.
Splay_Tree* SP_createset(sp_compare cmp);
// Releases every pool and the set (the items stay the caller's).
void SP_freeset(Splay_Tree* set);

// Stores `item` and splays it to the root; returns it, or null when no node
// can be allocated (the set is then unchanged).
void* SP_insert(void* item, Splay_Tree* set);
// A stored item equal to `item`, or null. A hit splays its node to the root
// only on every fourth hit, counted over all sets: the tree is not worth
// restructuring on every lookup.
void* SP_member(void* item, Splay_Tree* set);
// The smallest item (null when empty), its node splayed to the root.
void* SP_get_first(Splay_Tree* set);
// The item after the root's (null when there is none), splayed to the root;
// after SP_get_first, repeated calls visit the items in ascending order.
void* SP_get_next(Splay_Tree* set);
// Removes the smallest item and returns it; null when empty.
void* SP_deletemin(Splay_Tree* set);

// Bottom-up splay: rotates `node` up until it is the root of `set`.
void SP_splay(node_rec* node, Splay_Tree* set);

}  // namespace qv
