// Pools: big blocks filled from the front and released together.
//
// The hash tables of the text and inversion passes keep their strings (and
// the inversion passes their records) in pools rather than allocating each
// one: a request is cut from the front of the current block, and when the
// block has fewer free bytes than asked for, a new block is started and the
// rest of the old one stays unused. A string is therefore always stored in
// one piece. The blocks come from Xmalloc, are recorded in a memory chain
// and go back together on release() or destruction.
//
//   BlockPool       raw bytes, for any block size;
//   StringPool      str255s (length byte and bytes), 1 MB blocks;
//   RecordPool<T>   records of a trivial type, a fixed number per block.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "lib/local_strings.h"
#include "lib/memlib.h"

namespace qv {

class BlockPool {
 public:
  explicit BlockPool(size_t block_bytes) : block_bytes_(block_bytes) {}
  ~BlockPool() { release(); }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Starts the first block (pools are created with one); false when it
  // cannot be allocated.
  bool start() { return new_block(); }

  // n bytes, n <= block_bytes(), from the current block or a new one; null
  // when a new block is needed and cannot be allocated.
  void* take(size_t n) {
    if (static_cast<size_t>(end_ - next_) < n && !new_block()) return nullptr;
    void* p = next_;
    next_ += n;
    return p;
  }

  // Free bytes left in the current block.
  size_t room() const { return static_cast<size_t>(end_ - next_); }
  size_t blocks() const { return blocks_; }
  size_t block_bytes() const { return block_bytes_; }

  // Gives every block back; the pool may be started again.
  void release();

 private:
  bool new_block();

  size_t block_bytes_;
  memchain_t* chain_ = nullptr;
  unsigned char* next_ = nullptr;
  unsigned char* end_ = nullptr;
  size_t blocks_ = 0;
};

class StringPool {
 public:
  static constexpr size_t BLOCK_BYTES = 1048576;

  StringPool() : pool_(BLOCK_BYTES) {}
  bool start() { return pool_.start(); }

  // A copy of the str255 `s` in the pool, or null when no block is left.
  const unsigned char* add(const unsigned char* s) {
    size_t n = str255_size(s);
    auto* p = static_cast<unsigned char*>(pool_.take(n));
    if (p) std::memcpy(p, s, n);
    return p;
  }

  size_t blocks() const { return pool_.blocks(); }
  void release() { pool_.release(); }

 private:
  BlockPool pool_;
};

template <typename T>
class RecordPool {
  static_assert(std::is_trivially_destructible_v<T>, "records are released with their blocks");

 public:
  explicit RecordPool(size_t records_per_block) : pool_(records_per_block * sizeof(T)) {}
  bool start() { return pool_.start(); }

  // A value-initialised record, or null when no block is left.
  T* take() {
    void* p = pool_.take(sizeof(T));
    return p ? new (p) T{} : nullptr;
  }

  size_t blocks() const { return pool_.blocks(); }
  void release() { pool_.release(); }

 private:
  BlockPool pool_;
};

}  // namespace qv
