// Open-addressing tables keyed by str255s.
//
// Every hash table of the text and inversion passes. A slot holds an Entry
// (a small record, or a pointer to one) whose key is a str255 kept
// elsewhere, usually in a StringPool; Traits::word(entry) gives that key,
// or null for an empty slot, and a value-initialised Entry is empty.
//
// Slots are found with the word hash of src/words.h (31 h + c over the
// first 25 bytes), first slot h mod size and double-hashing step
// h mod (size - 2) + 1, over a prime size. The owner keeps the table below
// half full: after an insertion that makes it half full, grow() moves every
// entry, in slot order, into prime(2 * size) slots.
//
// At the end of a pass compact() turns the table into a plain array of its
// entries (slot order kept) that may then be sorted; lookups are over then.
#pragma once

#include <algorithm>
#include <cstddef>

#include "lib/xmalloc.h"
#include "src/words.h"

namespace qv {

inline constexpr size_t INITIAL_TABLE_SIZE = 7927;

template <typename Entry, typename Traits>
class WordTable {
 public:
  // A table of `size` empty slots (a prime above 2); false when it cannot
  // be allocated (the table is then empty).
  bool create(size_t size) {
    used_ = 0;
    compacted_ = false;
    if (!slots_.allocate(size)) return false;
    std::fill_n(slots_.get(), size, Entry{});
    return true;
  }
  void release() {
    slots_.release();
    used_ = 0;
    compacted_ = false;
  }

  size_t size() const { return slots_.size(); }
  size_t used() const { return used_; }
  bool half_full() const { return used_ >= slots_.size() / 2; }

  // The slot that holds `word`, or the free slot where it belongs.
  size_t find(const unsigned char* word) const {
    const Entry* slots = slots_.get();
    return hash_find_slot(word, slots_.size(),
                          [slots](size_t slot) { return Traits::word(slots[slot]); });
  }
  bool occupied(size_t slot) const { return Traits::word(slots_[slot]) != nullptr; }
  Entry& operator[](size_t slot) { return slots_[slot]; }
  const Entry& operator[](size_t slot) const { return slots_[slot]; }

  // Puts `entry` into the free slot `slot` that find() gave.
  void fill(size_t slot, const Entry& entry) {
    slots_[slot] = entry;
    used_++;
  }

  // Moves every entry into prime(2 * size) slots; false, with the table as
  // it was, when the new slots cannot be allocated.
  bool grow() {
    WordTable bigger;
    if (!bigger.create(prime(2 * slots_.size()))) return false;
    for (size_t i = 0; i < slots_.size(); i++)
      if (occupied(i)) bigger.fill(bigger.find(Traits::word(slots_[i])), slots_[i]);
    *this = std::move(bigger);
    return true;
  }

  // Moves the entries to the front in slot order and shrinks the storage to
  // them. False when the shrink fails: the entries are at the front all the
  // same, and [begin(), end()) holds them either way.
  bool compact() {
    size_t n = 0;
    for (size_t i = 0; i < slots_.size(); i++)
      if (occupied(i)) slots_[n++] = slots_[i];
    entries_ = n;
    compacted_ = true;
    return slots_.size() == n || slots_.resize(n);
  }

  // The entries, after compact().
  Entry* begin() { return slots_.get(); }
  Entry* end() { return slots_.get() + (compacted_ ? entries_ : slots_.size()); }

 private:
  XBuffer<Entry> slots_;
  size_t used_ = 0;
  size_t entries_ = 0;
  bool compacted_ = false;
};

}  // namespace qv
