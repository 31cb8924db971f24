// Memory chains: the blocks of a pool, released together.
#pragma once

namespace qv {

struct memchunk_t {
  void* data;
  memchunk_t* next;
};

struct memchain_t {
  memchunk_t* first;
  memchunk_t* last;
};

// A new chain; a non-null `p` becomes its first block.
memchain_t* memchain_create(void* p);
// The chain owns `p` from now on.
void memchain_add(memchain_t* chain, void* p);
// Releases every block (through Xfree), every node and the chain.
void memchain_free(memchain_t* chain);

}  // namespace qv
