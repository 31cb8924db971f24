/*
 * Keeps the caller's items in a binary tree whose nodes carry parent links and are carved from a
 * chain of blocks. Insertion and the walking calls end by splaying the node they reached, so the
 * root doubles as the cursor. SP_get_first places that cursor and SP_get_next steps on from it; an
 * insertion or a splaying lookup in between moves it.
 */
#include "lib/sptree.h"

#include <cstddef>

#include "lib/xmalloc.h"

namespace qv {

namespace {

constexpr int32_t kPoolNodes = 1024;

// Lookups that found their item, over every set of the process.
uint32_t member_hits = 0;

size_t pool_bytes(int32_t nodes) { return offsetof(pool_rec, nodes) + size_t(nodes) * sizeof(node_rec); }

node_rec* new_node(Splay_Tree* set) {
  pool_rec* p = set->pool;
  // Only the newest pool is checked: another is made only once it is full, so the older ones have
  // no free node.
  if (!p || p->pos == p->length) {
    const size_t bytes = pool_bytes(set->pool_chunks);
    p = static_cast<pool_rec*>(Xmalloc(bytes));
    if (!p) return nullptr;
    p->length = set->pool_chunks;
    p->pos = 0;
    p->next = set->pool;
    set->pool = p;
    set->mem_in_use += uint32_t(bytes);
  }
  return &p->nodes[p->pos++];
}

// Lifts `x` above its parent, keeping the in-order sequence and every link,
// the grandparent's child link included.
void rotate(node_rec* x) {
  node_rec* p = x->par;
  node_rec* g = p->par;
  if (p->left == x) {
    p->left = x->rght;
    if (x->rght) x->rght->par = p;
    x->rght = p;
  } else {
    p->rght = x->left;
    if (x->left) x->left->par = p;
    x->left = p;
  }
  p->par = x;
  x->par = g;
  if (g) {
    if (g->left == p)
      g->left = x;
    else
      g->rght = x;
  }
}

node_rec* leftmost(node_rec* n) {
  while (n->left) n = n->left;
  return n;
}

}  // namespace

void SP_splay(node_rec* node, Splay_Tree* set) {
  while (node_rec* p = node->par) {
    node_rec* g = p->par;
    if (!g) {
      rotate(node);  // zig
    } else if ((g->left == p) == (p->left == node)) {
      // Lifting the parent first is what shortens a long one-sided path; rotating `node` twice
      // would leave it almost as deep.
      rotate(p);  // zig-zig
      rotate(node);
    } else {
      rotate(node);  // zig-zag
      rotate(node);
    }
  }
  // rotate() never touches set->root, so it is stored here once `node` has no parent.
  set->root = node;
}

Splay_Tree* SP_createset(sp_compare cmp) {
  Splay_Tree* set = static_cast<Splay_Tree*>(Xmalloc(sizeof(Splay_Tree)));
  if (!set) return nullptr;
  set->no_of_items = 0;
  set->mem_in_use = sizeof(Splay_Tree);
  set->cmp = cmp;
  set->root = nullptr;
  set->pool = nullptr;
  set->pool_chunks = kPoolNodes;
  return set;
}

void SP_freeset(Splay_Tree* set) {
  if (!set) return;
  pool_rec* p = set->pool;
  while (p) {
    pool_rec* next = p->next;
    Xfree(p);
    p = next;
  }
  Xfree(set);
}

void* SP_insert(void* item, Splay_Tree* set) {
  node_rec* n = new_node(set);
  if (!n) return nullptr;
  n->left = n->rght = nullptr;
  n->datsun = item;
  node_rec* parent = nullptr;
  // `link` is the child slot being followed, so an empty tree needs no special case: the node is
  // stored into set->root.
  node_rec** link = &set->root;
  while (*link) {
    parent = *link;
    link = set->cmp(item, parent->datsun) < 0 ? &parent->left : &parent->rght;
  }
  n->par = parent;
  *link = n;
  ++set->no_of_items;
  SP_splay(n, set);
  return item;
}

void* SP_member(void* item, Splay_Tree* set) {
  node_rec* n = set->root;
  while (n) {
    const int c = set->cmp(item, n->datsun);
    if (c == 0) {
      // The old count is tested, so the first hit splays, then the fifth and the ninth.
      if (member_hits++ % 4 == 0) SP_splay(n, set);
      return n->datsun;
    }
    n = c < 0 ? n->left : n->rght;
  }
  return nullptr;
}

void* SP_get_first(Splay_Tree* set) {
  if (!set->root) return nullptr;
  node_rec* n = leftmost(set->root);
  SP_splay(n, set);
  return n->datsun;
}

void* SP_get_next(Splay_Tree* set) {
  if (!set->root || !set->root->rght) return nullptr;
  node_rec* n = leftmost(set->root->rght);
  SP_splay(n, set);
  return n->datsun;
}

void* SP_deletemin(Splay_Tree* set) {
  if (!set->root) return nullptr;
  void* item = SP_get_first(set);
  // The smallest node is the root now and has no left child.
  set->root = set->root->rght;
  // SP_splay climbs until `par` is null, so the new root must drop its link to the removed node.
  if (set->root) set->root->par = nullptr;
  --set->no_of_items;
  return item;
}

}  // namespace qv
