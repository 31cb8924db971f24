// The Latin-1 word rule: the allowed-character table, its parsers and the
// word hash.
//
// One process-wide table, `allowedchars`, says which bytes may occur in
// words; every parser of a build reads it. For a byte c:
//   word byte        allowedchars[c] is 1 (a blank too, where the table
//                    allows it, which only the class-label table does);
//   word-start byte  a word byte other than the blank;
//   non-word byte    any byte that is not a word-start byte.
//
// The text passes cut a document into words and non-words that alternate,
// starting with a word when the first byte is a word-start byte, and whose
// concatenation is the document. Tokens hold at most MAXWORDLEN bytes and
// may be empty. A word also stops before its fifth digit, and gives its
// trailing blanks back to the next non-word, so no word ends with a blank.
// The inversion passes take only the words, of up to MAXSTEMLEN bytes, and
// stem each.
//
// Latin1Rule is this rule as the passes and queries use it (next to the
// UTF-8 rules of src/words_utf8.h; src/word_rule.h chooses among them).
// The parsers below are its pieces: they work from `pos` (or `p`) to the
// inclusive `end` (the document's last byte) and allocate nothing; those
// without a table read allowedchars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/local_strings.h"
#include "src/collection/stemmer.h"

namespace qv {

inline constexpr int MAXWORDLEN = 15;   // words and non-words of the text passes
inline constexpr int MAXSTEMLEN = 255;  // words of the inversion passes
inline constexpr int MAXNUMERIC = 4;    // digits one word may hold

// Buffer sizes: the length byte and the bytes; a stem word also needs the
// two bytes the stemmer may write after it.
inline constexpr int WORD_BUFFER_SIZE = MAXWORDLEN + 1;
inline constexpr int STEM_BUFFER_SIZE = MAXSTEMLEN + 3;

// Token classes, the index of every per-class array of the text side.
inline constexpr int NON_WORD_CLASS = 0;
inline constexpr int WORD_CLASS = 1;

// How a word's key is made from its bytes where no copy is needed: not at
// all (it must be copied and normalised), the bytes as they are, or the
// bytes with "A" to "Z" folded to small letters.
enum class InPlaceKey { no, as_is, fold_ascii };

// ---- allowed characters ---------------------------------------------------------

// The current table; it holds the alphanumeric table until a build installs
// another.
extern unsigned char allowedchars[256];

// Digits, ASCII letters and 0xC0 to 0xFF (Latin-1 accented letters).
extern const unsigned char allowedchars_alphanumeric[256];
// Class labels: the alphanumeric bytes and also the blank and most
// punctuation, so that labels are separated by ";" and a few others.
extern const unsigned char allowedchars_semicolon[256];

// Copies the 256 bytes of `table` into `allowedchars`.
void setAllowedCharacters(const unsigned char* table);
// The current table (256 bytes).
const unsigned char* getAllowedCharacters();

inline bool is_word_byte(unsigned char c) { return allowedchars[c] != 0; }
inline bool is_word_start(const unsigned char* table, unsigned char c) { return table[c] && c != ' '; }
inline bool is_word_start(unsigned char c) { return is_word_start(allowedchars, c); }
inline bool is_non_word_byte(unsigned char c) { return !is_word_start(c); }
inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

// ---- parsers --------------------------------------------------------------------

// The length of the word at `p` of at most `Limit` bytes: word bytes up to
// the one that would be the fifth digit, then without its trailing blanks.
// The word bytes are those of `table` (a collection's own table, for its
// queries), or of allowedchars.
template <int Limit>
inline int word_length_upto(const unsigned char* table, const unsigned char* p,
                            const unsigned char* end) {
  ptrdiff_t avail = end - p + 1;
  int max = avail < Limit ? static_cast<int>(avail) : Limit;
  int len = 0, digits = 0;
  while (len < max) {
    unsigned char c = p[len];
    if (!table[c]) break;
    if (is_digit(c) && ++digits > MAXNUMERIC) break;
    len++;
  }
  while (len > 0 && p[len - 1] == ' ') len--;
  return len;
}
template <int Limit>
inline int word_length_upto(const unsigned char* p, const unsigned char* end) {
  return word_length_upto<Limit>(allowedchars, p, end);
}

// The length of the non-word token at `p`: at most MAXWORDLEN bytes that
// are not word-start bytes of `table`.
inline int non_word_length(const unsigned char* table, const unsigned char* p, const unsigned char* end) {
  const ptrdiff_t avail = end - p + 1;
  const int max = avail < MAXWORDLEN ? static_cast<int>(avail) : MAXWORDLEN;
  int len = 0;
  while (len < max && !is_word_start(table, p[len])) len++;
  return len;
}

// Moves `pos` over the bytes that are not word-start bytes of `table`,
// without limit.
inline void skip_non_words(const unsigned char* table, const unsigned char*& pos, const unsigned char* end) {
  while (pos <= end && !is_word_start(table, *pos)) pos++;
}
inline void skip_non_words(const unsigned char*& pos, const unsigned char* end) {
  skip_non_words(allowedchars, pos, end);
}

// A word of the inversion passes, unstemmed, copied into `word` (buffer of
// STEM_BUFFER_SIZE bytes). Starting at a word-start byte it is never empty.
inline void parse_stem_word(unsigned char* word, const unsigned char*& pos, const unsigned char* end) {
  const int len = word_length_upto<MAXSTEMLEN>(pos, end);
  std::memcpy(word + 1, pos, static_cast<size_t>(len));
  word[0] = static_cast<unsigned char>(len);
  pos += len;
}

// ---- the Latin-1 rule --------------------------------------------------------------

// The rule of the character table: bytes are characters, the table says
// which may stand in words. It offers what the passes and queries ask of
// every rule (src/word_rule.h); `table` is the process-wide allowedchars
// in a build and a collection's own table in its queries.
struct Latin1Rule {
  const unsigned char* table;

  // fn(token_class, text, len, last) for each token of the text passes,
  // `text` pointing at its `len` bytes in the document and `last` at the
  // document's last byte.
  template <typename Fn>
  void for_each_token(const unsigned char* doc, size_t len, Fn&& fn) const {
    if (len == 0) return;
    const unsigned char* end = doc + len - 1;
    const unsigned char* pos = doc;
    int token_class = is_word_start(table, *pos) ? WORD_CLASS : NON_WORD_CLASS;
    while (pos <= end) {
      const int n = token_class == WORD_CLASS ? word_length_upto<MAXWORDLEN>(table, pos, end)
                                              : non_word_length(table, pos, end);
      fn(token_class, pos, static_cast<unsigned>(n), static_cast<const unsigned char*>(end));
      pos += n;
      token_class ^= 1;
    }
  }

  int first_token_class(const unsigned char* doc, size_t len) const {
    return len > 0 && is_word_start(table, doc[0]) ? WORD_CLASS : NON_WORD_CLASS;
  }

  // fn(text, len, last) for each word of the inversion passes, as it stands
  // in the document (unstemmed).
  template <typename Fn>
  void for_each_word(const unsigned char* doc, size_t len, Fn&& fn) const {
    if (len == 0) return;
    const unsigned char* end = doc + len - 1;
    const unsigned char* pos = doc;
    skip_non_words(table, pos, end);
    while (pos <= end) {
      const int n = word_length_upto<MAXSTEMLEN>(table, pos, end);
      fn(static_cast<const unsigned char*>(pos), static_cast<unsigned>(n),
         static_cast<const unsigned char*>(end));
      pos += n;
      skip_non_words(table, pos, end);
    }
  }

  // The stem of a word into the str255 `out` (STEM_BUFFER_SIZE bytes).
  bool key(const unsigned char* text, unsigned n, int method, unsigned char* out) const {
    out[0] = static_cast<unsigned char>(n);
    std::memcpy(out + 1, text, n);
    if (method) stemmer(method, out);
    return true;
  }
  // Short words that are only case-folded are keys as they stand.
  InPlaceKey in_place_key(const unsigned char*, unsigned n, int method, const unsigned char*) const {
    if ((method & STEM_SUFFIX_STRIP) || n > 15) return InPlaceKey::no;
    return (method & STEM_CASE_FOLD) ? InPlaceKey::fold_ascii : InPlaceKey::as_is;
  }

  // The novel-word spelling codes give every byte of the table's class
  // room: 1 for words, 0 for non-words.
  bool token_byte(int token_class, unsigned char c) const { return table[c] == token_class; }
};

// ---- word hash ------------------------------------------------------------------

// h = 31 h + c over the first 25 bytes, in 32-bit unsigned arithmetic.
inline uint32_t word_hash(const unsigned char* word) {
  int n = word[0] < 25 ? word[0] : 25;
  uint32_t h = 0;
  for (int i = 1; i <= n; i++) h = h * 31 + word[i];
  return h;
}

// Double hashing over `size` slots (a prime above 2): the first slot is
// h mod size, the step h mod (size - 2) + 1.
inline size_t hash_first_slot(uint32_t h, size_t size) { return h % size; }
inline size_t hash_step(uint32_t h, size_t size) { return h % (size - 2) + 1; }
inline size_t hash_next_slot(size_t slot, size_t step, size_t size) {
  slot += step;
  return slot >= size ? slot - size : slot;
}

// The slot that holds the str255 `word`, or the free slot where it belongs,
// in an open-addressing table of `size` slots; stored(slot) gives the
// str255 held in a slot, or null for a free one. The table must have a
// free slot (the passes keep theirs at most half full).
template <typename Stored>
inline size_t hash_find_slot(const unsigned char* word, size_t size, Stored&& stored) {
  uint32_t h = word_hash(word);
  size_t slot = hash_first_slot(h, size);
  size_t step = hash_step(h, size);
  for (;;) {
    const unsigned char* s = stored(slot);
    if (!s || str255_equal(s, word)) return slot;
    slot = hash_next_slot(slot, step, size);
  }
}

// The smallest odd prime above x, for x of 2 or more (prime(7) is 11); a
// table that is half full grows to prime(2 * size).
unsigned long prime(unsigned long x);

}  // namespace qv
