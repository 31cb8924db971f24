// The open-addressing table keyed by str255s that every hash table of the
// text and inversion passes uses.
//
// InlineWordTable: a slot keeps the key's first 16 bytes (length byte first,
// zeros past the end) and a 32-bit tag of its hash beside the entry, so a
// probe reads one 32-byte slot and compares two words; only keys longer
// than 15 bytes also compare their remaining bytes, kept elsewhere. Slots
// are a power of two and probed in turn. The table is half full, and grows,
// at the same counts as a prime-sized table starting at INITIAL_TABLE_SIZE
// and doubled to prime(2 * size) would, so what callers report about
// memory follows that schedule; the power of two at or above that prime is
// what is allocated. At the end of a pass compact() turns the table into a
// plain array of its entries (slot order kept) that may then be sorted.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/xmalloc.h"
#include "src/collection/stemmer.h"
#include "src/collection/word_rule.h"

namespace qv {

inline constexpr size_t INITIAL_TABLE_SIZE = 7927;

// Asks the kernel to back the 2 MB pages inside [p, p + bytes) with huge
// pages where it offers them on request: the probes of a big table, and
// the scattered writes into the chunk buffer, then miss the TLB far less.
// Only a hint; nothing changes where it is refused.
inline void advise_huge_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t HUGE = uintptr_t{2} << 20;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

// ---- keys of InlineWordTable --------------------------------------------------

// A str255 as InlineWordTable sees it: its first 16 bytes as two
// little-endian words (zero past the string's end), and its hash.
struct WordKey {
  uint64_t k0, k1;
  uint64_t hash;
};

namespace word_key_detail {

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// The n low bytes of v, n from 0 to 8.
inline uint64_t low_bytes(uint64_t v, unsigned n) {
  return n >= 8 ? v : v & ((uint64_t{1} << (8 * n)) - 1);
}
inline uint64_t mix(uint64_t a, uint64_t b) {
  __uint128_t m = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}
inline uint64_t hash_head(uint64_t k0, uint64_t k1) {
  return mix(k0 ^ 0x9E3779B97F4A7C15u, k1 ^ 0xD6E8FEB86659FD93u);
}
// The key once its two words are known; `s` is read past 16 bytes only
// for strings that long.
inline WordKey finish(const unsigned char* s, uint64_t k0, uint64_t k1) {
  uint64_t h = hash_head(k0, k1);
  const unsigned n = s[0] + 1u;
  for (unsigned i = 16; i < n; i += 8) {
    uint64_t tail = 0;
    std::memcpy(&tail, s + i, n - i < 8 ? n - i : 8);
    h = mix(h ^ tail, 0xA0761D6478BD642Fu);
  }
  return {k0, k1, h};
}

}  // namespace word_key_detail

// The key of the str255 `s`, which must have 16 readable bytes (token and
// stem buffers do, whatever the length).
inline WordKey word_key_padded(const unsigned char* s) {
  using namespace word_key_detail;
  const unsigned n = s[0] + 1u;
  uint64_t k0 = low_bytes(load64(s), n);
  uint64_t k1 = n > 8 ? low_bytes(load64(s + 8), n - 8) : 0;
  return finish(s, k0, k1);
}

// The key of the str255 `s`, reading only its own bytes.
inline WordKey word_key(const unsigned char* s) {
  unsigned char head[16] = {};
  const size_t n = str255_size(s);
  std::memcpy(head, s, n < 16 ? n : 16);
  using namespace word_key_detail;
  return finish(s, load64(head), load64(head + 8));
}

// The first min(16, length + 1) bytes of a key's str255, from its words.
inline void word_key_head(uint64_t k0, uint64_t k1, unsigned char head[16]) {
  std::memcpy(head, &k0, 8);
  std::memcpy(head + 8, &k1, 8);
}

namespace word_key_detail {

// The two words of the str255 made of the `len` (at most 15) bytes at
// `text`, read in place; `last` is the last byte that may be read.
inline void short_words_at(const unsigned char* text, unsigned len, const unsigned char* last,
                           uint64_t* k0, uint64_t* k1) {
  uint64_t a, b;
  if (last - text >= 14) {
    a = load64(text);
    b = load64(text + 7);
  } else {
    unsigned char tmp[16] = {};
    std::memcpy(tmp, text, len);
    a = load64(tmp);
    b = load64(tmp + 7);
  }
  const unsigned n = len + 1;
  *k0 = low_bytes((a << 8) | len, n);
  *k1 = n > 8 ? low_bytes(b, n - 8) : 0;
}

// "A" to "Z" to small letters in each byte of v.
inline uint64_t fold_ascii_capitals(uint64_t v) {
  constexpr uint64_t ones = 0x0101010101010101u;
  const uint64_t low7 = v & (0x7F * ones);
  const uint64_t from_a = low7 + (0x80 - 'A') * ones;      // top bit: byte >= 'A'
  const uint64_t past_z = low7 + (0x80 - 'Z' - 1) * ones;  // top bit: byte > 'Z'
  const uint64_t capitals = (from_a ^ past_z) & ~v & (0x80 * ones);
  return v | (capitals >> 2);
}

}  // namespace word_key_detail

// The key of the str255 made of the `len` (at most 15) bytes at `text`,
// read in place; `last` is the last byte that may be read.
inline WordKey short_key_at(const unsigned char* text, unsigned len, const unsigned char* last) {
  uint64_t k0, k1;
  word_key_detail::short_words_at(text, len, last, &k0, &k1);
  return {k0, k1, word_key_detail::hash_head(k0, k1)};
}

// A token of a document as for_each_token_key gives it: its `len` bytes at
// `text`, its class and its key.
struct KeyedToken {
  WordKey key;
  const unsigned char* text;
  unsigned len;
  int token_class;
};

// Calls fn(token) for each token of the `len` bytes at `doc` (those of
// for_each_token_in_place, keyed in place), in document order but in
// batches of up to Batch tokens: ahead(token) is called for every token of
// a batch, as it is keyed, before fn is called for any, so that the cache
// misses that ahead() asks for overlap. Once fn returns false it is called
// no more, and the result is false.
template <int Batch, typename Ahead, typename Fn>
inline bool for_each_token_key(const unsigned char* doc, size_t len, Ahead&& ahead, Fn&& fn) {
  KeyedToken batch[Batch];
  int pending = 0;
  bool ok = true;
  auto flush = [&] {
    for (int i = 0; i < pending && ok; i++) ok = fn(static_cast<const KeyedToken&>(batch[i]));
    pending = 0;
  };
  for_each_token_in_place(doc, len, [&](int token_class, const unsigned char* text, unsigned n,
                                        const unsigned char* last) {
    KeyedToken& t = batch[pending++];
    t = {short_key_at(text, n, last), text, n, token_class};
    ahead(static_cast<const KeyedToken&>(t));
    if (pending == Batch) flush();
  });
  flush();
  return ok;
}

// The stem key of the word of `n` bytes at `text` (`last` the last byte
// that may be read) under the stemming `method` and the rule `rule`:
// `key`, and `stem` set as for_each_stem_key hands it on (`buffer`, or null
// when the key holds the whole stem); false when the word gives no stem.
// Words whose stem is their own bytes, as they stand or case-folded, are
// keyed in place.
template <typename Rule>
inline bool stem_key_of(const Rule& rule, const unsigned char* text, unsigned n,
                        const unsigned char* last, int method, WordKey& key,
                        unsigned char* buffer, const unsigned char*& stem) {
  const InPlaceKey in_place = rule.in_place_key(text, n, method, last);
  if (in_place != InPlaceKey::no) {
    uint64_t k0, k1;
    word_key_detail::short_words_at(text, n, last, &k0, &k1);
    if (in_place == InPlaceKey::fold_ascii) {
      k0 = word_key_detail::fold_ascii_capitals(k0);
      k1 = word_key_detail::fold_ascii_capitals(k1);
    }
    key = {k0, k1, word_key_detail::hash_head(k0, k1)};
    stem = nullptr;
    return true;
  }
  if (!rule.key(text, n, method, buffer)) return false;
  key = word_key_padded(buffer);
  stem = buffer;
  return true;
}

// Calls fn(key, stem) for each word of the `len` bytes at `doc` that gives
// a stem under the stemming `method` and the build's word rule, in
// document order but in batches of up to Batch words: prefetch(key) is
// called for every word of a batch before fn is called for any, so that
// their cache misses overlap. `stem` is the stem as a str255 valid during
// the call, or null when the stem is at most 15 bytes long and so wholly in
// the key (stem_of rebuilds it).
template <int Batch, typename Prefetch, typename Fn>
inline void for_each_stem_key(const unsigned char* doc, size_t len, int method,
                              Prefetch&& prefetch, Fn&& fn) {
  if (len == 0) return;
  WordKey keys[Batch];
  const unsigned char* stem_at[Batch];
  unsigned char stems[Batch][STEM_BUFFER_SIZE];
  int pending = 0;
  auto flush = [&] {
    for (int i = 0; i < pending; i++) fn(keys[i], stem_at[i]);
    pending = 0;
  };
  with_word_rule([&](const auto& rule) {
    rule.for_each_word(doc, len, [&](const unsigned char* text, unsigned n, const unsigned char* last) {
      if (!stem_key_of(rule, text, n, last, method, keys[pending], stems[pending], stem_at[pending]))
        return;
      prefetch(keys[pending]);
      if (++pending == Batch) flush();
    });
  });
  flush();
}

// Whether the stems of `method` are worth remembering by the words they
// come from: those that strip suffixes, where a stem costs the stemmer,
// while a stem that is the word's own bytes is keyed in place.
inline bool stems_by_word(int method) { return (method & STEM_SUFFIX_STRIP) != 0; }

// A word of the inversion passes as for_each_word_key gives it: its `len`
// bytes at `text`, `last` the last byte that may be read, and when `len`
// is at most 15 the key of its own bytes, unfolded (otherwise `key` is
// all zeros).
struct KeyedWord {
  WordKey key;
  const unsigned char* text;
  unsigned len;
  const unsigned char* last;
};

// Calls fn(word, stem_key) for each word of the `len` bytes at `doc` under
// the build's word rule, in document order but in batches of up to Batch
// words: ahead(word) is called for every word of a batch before fn is
// called for any. `stem_key(word, key, buffer, stem)` is stem_key_of under
// the rule and `method`, for a pass that remembers the stems of the words
// it has met by their own keys and asks only for those of the others.
template <int Batch, typename Ahead, typename Fn>
inline void for_each_word_key(const unsigned char* doc, size_t len, int method, Ahead&& ahead,
                              Fn&& fn) {
  if (len == 0) return;
  KeyedWord batch[Batch];
  int pending = 0;
  with_word_rule([&](const auto& rule) {
    auto stem_key = [&rule, method](const KeyedWord& w, WordKey& key, unsigned char* buffer,
                                    const unsigned char*& stem) {
      return stem_key_of(rule, w.text, w.len, w.last, method, key, buffer, stem);
    };
    auto flush = [&] {
      for (int i = 0; i < pending; i++) fn(static_cast<const KeyedWord&>(batch[i]), stem_key);
      pending = 0;
    };
    rule.for_each_word(doc, len, [&](const unsigned char* text, unsigned n, const unsigned char* last) {
      KeyedWord& w = batch[pending];
      w.text = text;
      w.len = n;
      w.last = last;
      if (n <= 15) w.key = short_key_at(text, n, last);
      else w.key = WordKey{0, 0, 0};
      ahead(static_cast<const KeyedWord&>(w));
      if (++pending == Batch) flush();
    });
    flush();
  });
}

// The stem that for_each_stem_key gave: `stem` itself, or rebuilt from
// the key into `buffer` (16 bytes).
inline const unsigned char* stem_of(const WordKey& key, const unsigned char* stem,
                                    unsigned char* buffer) {
  if (stem) return stem;
  word_key_head(key.k0, key.k1, buffer);
  return buffer;
}


// An open-addressing table of str255 keys with their entries inline (see
// the top of this file). Value is a trivial type of at most 12 bytes, or 8
// when it holds a pointer.
template <typename Value>
class InlineWordTable {
 public:
  // 32 bytes whatever Value is; the slots start on a 32-byte boundary, so
  // that no slot straddles two cache lines.
  struct alignas(16) Slot {
    uint64_t k0, k1;
    uint32_t tag;  // the hash's high half with bit 31 set; 0 when free
    Value value;
    bool occupied() const { return tag != 0; }
  };
  static_assert(sizeof(Slot) == 32, "a probe reads half a cache line");

  // A table that is half full at the counts of a prime-sized table of
  // `nominal` slots; false when it cannot be allocated (then empty).
  bool create(size_t nominal) {
    release();
    const size_t n = std::bit_ceil(nominal);
    if (!raw_.allocate(n * sizeof(Slot) + sizeof(Slot))) return false;
    offset_ = (sizeof(Slot) - reinterpret_cast<uintptr_t>(raw_.get()) % sizeof(Slot)) % sizeof(Slot);
    slots_ = reinterpret_cast<Slot*>(raw_.get() + offset_);
    advise_huge_pages(slots_, n * sizeof(Slot));
    std::memset(static_cast<void*>(slots_), 0, n * sizeof(Slot));
    capacity_ = n;
    mask_ = n - 1;
    nominal_ = nominal;
    return true;
  }
  void release() {
    raw_.release();
    slots_ = nullptr;
    capacity_ = mask_ = nominal_ = used_ = entries_ = 0;
    compacted_ = false;
  }

  // Empties the table, keeping its size.
  void clear() {
    std::memset(static_cast<void*>(slots_), 0, capacity_ * sizeof(Slot));
    used_ = 0;
  }

  // The prime-sized table's slots, for memory accounts; and the real ones.
  size_t size() const { return nominal_; }
  size_t capacity() const { return capacity_; }
  size_t used() const { return used_; }
  bool half_full() const { return used_ >= nominal_ / 2; }

  static uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32) | 0x80000000u; }

  // The slot that holds the key of `s`, or the free slot where it belongs.
  // `text(value)` gives a stored key's str255; it is called only for keys
  // longer than 15 bytes, whose bytes from the 16th on the slot lacks.
  template <typename Text>
  Slot& find(const WordKey& key, const unsigned char* s, Text&& text) {
    const uint32_t tag = tag_of(key.hash);
    size_t i = tag & mask_;
    for (;;) {
      Slot& slot = slots_[i];
      if (slot.tag == 0) return slot;
      if (slot.tag == tag && slot.k0 == key.k0 && slot.k1 == key.k1 &&
          (s[0] <= 15 || std::memcmp(text(slot.value) + 16, s + 16, s[0] - 15u) == 0))
        return slot;
      i = (i + 1) & mask_;
    }
  }
  // The same for a key of at most 15 bytes, whose slot holds all of it.
  Slot& find_short(const WordKey& key) {
    const uint32_t tag = tag_of(key.hash);
    size_t i = tag & mask_;
    for (;;) {
      Slot& slot = slots_[i];
      if (slot.tag == 0 || (slot.tag == tag && slot.k0 == key.k0 && slot.k1 == key.k1)) return slot;
      i = (i + 1) & mask_;
    }
  }
  const Slot& find_short(const WordKey& key) const {
    return const_cast<InlineWordTable*>(this)->find_short(key);
  }
  // Asks for the cache line where a probe for `key` starts.
  void prefetch(const WordKey& key) const { __builtin_prefetch(&slots_[tag_of(key.hash) & mask_]); }

  // Puts the key and `value` into the free slot `slot` that find() gave.
  void fill(Slot& slot, const WordKey& key, const Value& value) {
    slot.k0 = key.k0;
    slot.k1 = key.k1;
    slot.tag = tag_of(key.hash);
    slot.value = value;
    used_++;
  }

  // Grows as a prime-sized table would, to prime(2 * size()) nominal
  // slots; false, with the table as it was, when memory runs out.
  bool grow() {
    InlineWordTable bigger;
    if (!bigger.create(prime(2 * nominal_))) return false;
    // The tag holds every hash bit that places a key in a table of up to
    // 2^31 slots.
    for (const Slot& slot : *this) {
      if (!slot.occupied()) continue;
      size_t i = slot.tag & bigger.mask_;
      while (bigger.slots_[i].occupied()) i = (i + 1) & bigger.mask_;
      bigger.slots_[i] = slot;
    }
    bigger.used_ = used_;
    *this = std::move(bigger);
    return true;
  }

  // The entries at the front in slot order, then a
  // shrink that may fail without losing them.
  bool compact() {
    size_t n = 0;
    for (size_t i = 0; i < capacity_; i++)
      if (slots_[i].occupied()) slots_[n++] = slots_[i];
    entries_ = n;
    compacted_ = true;
    if (n == capacity_) return true;
    if (!raw_.resize(offset_ + n * sizeof(Slot) + 1)) return false;
    slots_ = reinterpret_cast<Slot*>(raw_.get() + offset_);
    capacity_ = n;
    return true;
  }

  // Every slot, or after compact() the entries.
  Slot* begin() { return slots_; }
  Slot* end() { return slots_ + (compacted_ ? entries_ : capacity_); }
  const Slot* begin() const { return slots_; }
  const Slot* end() const { return slots_ + (compacted_ ? entries_ : capacity_); }

  InlineWordTable() = default;
  InlineWordTable(const InlineWordTable&) = delete;
  InlineWordTable& operator=(const InlineWordTable&) = delete;
  InlineWordTable(InlineWordTable&& other) noexcept { *this = std::move(other); }
  InlineWordTable& operator=(InlineWordTable&& other) noexcept {
    raw_ = std::move(other.raw_);
    slots_ = other.slots_;
    offset_ = other.offset_;
    capacity_ = other.capacity_;
    mask_ = other.mask_;
    nominal_ = other.nominal_;
    used_ = other.used_;
    entries_ = other.entries_;
    compacted_ = other.compacted_;
    other.slots_ = nullptr;
    other.capacity_ = other.mask_ = other.nominal_ = other.used_ = other.entries_ = 0;
    return *this;
  }

 private:
  XBuffer<unsigned char> raw_;  // the slots, from the first 32-byte boundary
  Slot* slots_ = nullptr;
  size_t offset_ = 0;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  size_t nominal_ = 0;
  size_t used_ = 0;
  size_t entries_ = 0;
  bool compacted_ = false;
};

// How a walk of for_each_cached_stem ended.
enum class StemWalk { ok, unresolved, cache_full };

// Calls take(v) for the value of each stem of the `len` bytes at `doc`, in
// document order: resolve(key, stem, &v) gives the value of a stem (false
// stops the walk, as unresolved), and a value of `none` is a word with no
// stem to index, not taken. Under a method that strips suffixes a word of
// at most 15 bytes is remembered in `by_word` with its stem's value, so
// that a word met before costs one probe and the stemmer runs once per
// distinct word; a cache that cannot grow stops the walk too.
template <int Batch, typename Prefetch, typename Resolve, typename Take>
inline StemWalk for_each_cached_stem(const unsigned char* doc, size_t len, int method,
                                     InlineWordTable<uint32_t>& by_word, uint32_t none,
                                     Prefetch&& prefetch_stem, Resolve&& resolve, Take&& take) {
  StemWalk status = StemWalk::ok;
  if (!stems_by_word(method) || by_word.capacity() == 0) {
    for_each_stem_key<Batch>(doc, len, method, prefetch_stem,
                             [&](const WordKey& key, const unsigned char* stem) {
                               if (status != StemWalk::ok) return;
                               uint32_t value = none;
                               if (!resolve(key, stem, &value)) status = StemWalk::unresolved;
                               else if (value != none) take(value);
                             });
    return status;
  }
  for_each_word_key<Batch>(
      doc, len, method,
      [&by_word](const KeyedWord& w) {
        if (w.len <= 15) by_word.prefetch(w.key);
      },
      [&](const KeyedWord& w, const auto& stem_key) {
        if (status != StemWalk::ok) return;
        typename InlineWordTable<uint32_t>::Slot* word_slot = nullptr;
        if (w.len <= 15) {
          auto& slot = by_word.find_short(w.key);
          if (slot.occupied()) [[likely]] {
            if (slot.value != none) take(slot.value);
            return;
          }
          word_slot = &slot;
        }
        WordKey key;
        unsigned char buffer[STEM_BUFFER_SIZE];
        const unsigned char* stem;
        uint32_t value = none;
        if (stem_key(w, key, buffer, stem) && !resolve(key, stem, &value)) {
          status = StemWalk::unresolved;
          return;
        }
        if (value != none) take(value);
        if (word_slot) {
          by_word.fill(*word_slot, w.key, value);
          if (by_word.half_full() && !by_word.grow()) status = StemWalk::cache_full;
        }
      });
  return status;
}

}  // namespace qv
