/*
 * Links a pool's blocks in insertion order, with a tail pointer so that adding walks nothing, and
 * releases them front to back.
 */
#include "lib/memlib.h"

#include <new>

#include "lib/xmalloc.h"

namespace qv {

memchain_t* memchain_create(void* p) {
  memchain_t* chain = new memchain_t{nullptr, nullptr};
  if (p) memchain_add(chain, p);
  return chain;
}

void memchain_add(memchain_t* chain, void* p) {
  memchunk_t* node = new memchunk_t{p, nullptr};
  if (chain->last) chain->last->next = node;
  else chain->first = node;
  chain->last = node;
}

void memchain_free(memchain_t* chain) {
  if (!chain) return;
  for (memchunk_t* node = chain->first; node;) {
    // Read first, because the node is gone after the delete.
    memchunk_t* next = node->next;
    Xfree(node->data);
    delete node;
    node = next;
  }
  delete chain;
}

}  // namespace qv
