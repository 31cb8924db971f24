// The word rules of UTF-8 collections: Unicode words, and class labels.
//
// Utf8WordRule finds words by the word boundaries of UAX #29 (lib/unicode):
// a segment is a word when it holds a letter or a number (general category
// L* or N*) and no ill-formed byte; every other segment is non-word. Every
// byte that is not part of a well-formed UTF-8 sequence is a character of
// its own, never part of a word, so a document's text still comes back byte
// for byte, whatever it holds.
//
// Utf8LabelRule finds the labels of a class index: ASCII bytes follow the
// collection's character table, as the Latin-1 labels do, and a code point
// above ASCII is a label character unless it is a separator or other
// (general category Z* or C*).
//
// Both cut what they find into pieces as the Latin-1 rule does, on code
// points: a piece ends before the code point that would be its fifth
// decimal digit (Nd), and before one that would take it past the byte limit
// (MAXWORDLEN in the text passes, MAXSTEMLEN in the inversion passes and
// queries). Non-word runs are cut at MAXWORDLEN bytes on code point
// boundaries too. Where two pieces of one kind follow each other, the text
// passes see an empty token of the other kind between them.
//
// The key of a piece is NFKC(case folding(NFKC(piece))), cut to 255 bytes
// on a code point boundary; an empty key is no word. With suffix stripping
// a key of ASCII bytes alone then goes through the Lovins stemmer.
//
// Each rule offers what the passes and queries ask of every rule (see
// src/word_rule.h): for_each_token, first_token_class, for_each_word, key,
// in_place_key and token_byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/stem.h"
#include "lib/unicode.h"
#include "src/collection/stemmer.h"
#include "src/collection/words.h"

namespace qv {

namespace utf8_rule_detail {

// Bytes that are never part of well-formed UTF-8.
inline bool never_in_utf8(unsigned char c) { return c == 0xC0 || c == 0xC1 || c >= 0xF5; }

// Whether the `n` bytes at p are all ASCII.
inline bool all_ascii(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    if (v & 0x8080808080808080u) return false;
  }
  for (; i < n; i++)
    if (p[i] & 0x80) return false;
  return true;
}

// The top bit of each byte of v that is an ASCII digit.
inline uint64_t ascii_digit_bits(uint64_t v) {
  constexpr uint64_t ones = 0x0101010101010101u;
  const uint64_t low7 = v & (0x7F * ones);
  const uint64_t from_0 = low7 + (0x80 - '0') * ones;      // top bit: byte >= '0'
  const uint64_t past_9 = low7 + (0x80 - '9' - 1) * ones;  // top bit: byte > '9'
  return (from_0 ^ past_9) & ~v & (0x80 * ones);
}

// False for the code points that no decimal digit (Nd) is among: those
// from U+0080 to U+065F (Latin, Greek, Cyrillic, Armenian, Hebrew) and
// from U+3000 to U+A61F (the kana and the common ideographs).
inline bool may_be_decimal_digit(char32_t cp) {
  return cp < 0x80 || (cp >= 0x660 && (cp < 0x3000 || cp >= 0xA620));
}

// The length of the first piece of the `n` bytes of word material at p:
// code points up to the one that would be the fifth decimal digit, or
// would take the piece past `limit` bytes. Never 0 for n > 0.
inline unsigned piece_length(const unsigned char* p, size_t n, unsigned limit, bool ascii,
                             const unsigned char* end) {
  const size_t max = n < limit ? n : limit;
  unsigned len = 0, digits = 0;
  if (ascii && n <= 16 && n == max) {
    // Most words: short and whole. Their digits are counted eight bytes
    // at a time; only a word with a fifth digit is cut.
    uint64_t head, tail = 0;
    if (n >= 8) {
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
      tail = n == 8 ? 0 : tail >> (8 * (16 - n));  // without the bytes head holds
    } else if (end - p >= 8) {
      std::memcpy(&head, p, 8);
      head &= (uint64_t{1} << (8 * n)) - 1;
    } else {
      head = 0;
      std::memcpy(&head, p, n);
    }
    // One bit a digit, at the bottom of its byte; the multiplication sums
    // the bytes into the top one.
    constexpr uint64_t ones = 0x0101010101010101u;
    const uint64_t digits_in = ((ascii_digit_bits(head) >> 7) + (ascii_digit_bits(tail) >> 7)) * ones >> 56;
    if (digits_in <= static_cast<unsigned>(MAXNUMERIC)) return static_cast<unsigned>(n);
  }
  if (ascii) {
    while (len < max) {
      if (is_digit(p[len]) && ++digits > MAXNUMERIC) break;
      len++;
    }
    return len;
  }
  // A word of fewer than five characters (a Han ideograph, say) is whole.
  if (n < 5 && n == max) return static_cast<unsigned>(n);
  while (len < n) {
    const unicode::Utf8Char c = unicode::decode_utf8(p + len, p + n);
    if (len + c.len > limit) break;
    if (c.valid && may_be_decimal_digit(c.cp) && unicode::is_decimal_digit(c.cp) && ++digits > MAXNUMERIC)
      break;
    len += c.len;
  }
  return len;
}

// The length of the first piece of a non-word run of `n` bytes at p: at
// most MAXWORDLEN bytes, ending on a code point boundary.
inline unsigned run_piece_length(const unsigned char* p, size_t n) {
  if (n <= static_cast<size_t>(MAXWORDLEN) && (n == 0 || !(p[n - 1] & 0x80))) return static_cast<unsigned>(n);
  const unsigned char* end = p + n;
  unsigned len = 0;
  while (len < n) {
    const unsigned step = p[len] < 0x80 ? 1 : unicode::decode_utf8(p + len, end).len;
    if (len + step > static_cast<unsigned>(MAXWORDLEN)) break;
    len += step;
  }
  return len;
}

// Hands out tokens so that they alternate: where two tokens of one class
// would follow each other, an empty token of the other class goes between
// them. `last` is the document's last byte.
template <typename Fn>
class Alternation {
 public:
  Alternation(const unsigned char* last, Fn& fn) : last_(last), fn_(fn) {}
  void emit(int token_class, const unsigned char* text, unsigned n) {
    if (next_ >= 0 && next_ != token_class) fn_(next_, text, 0u, last_);
    fn_(token_class, text, n, last_);
    next_ = token_class ^ 1;
  }
  // A run of non-word material, cut into pieces.
  void emit_run(const unsigned char* text, size_t n) {
    while (n > 0) {
      const unsigned len = run_piece_length(text, n);
      emit(NON_WORD_CLASS, text, len);
      text += len;
      n -= len;
    }
  }

 private:
  const unsigned char* last_;
  Fn& fn_;
  int next_ = -1;  // the class the next token must have; -1 before the first
};

// The folding key of a word of well-formed UTF-8 into the str255 `out`
// (STEM_BUFFER_SIZE bytes); false when the key is empty.
inline bool unicode_key(unicode::KeyFolder& folder, const unsigned char* text, unsigned n, int method,
                        bool ascii, unsigned char* out) {
  if (ascii) {
    out[0] = static_cast<unsigned char>(n);
    std::memcpy(out + 1, text, n);
    stemmer(method | STEM_CASE_FOLD, out);
    return out[0] != 0;
  }
  const unsigned len = folder.fold(text, n, out + 1);
  out[0] = static_cast<unsigned char>(len);
  if (len == 0) return false;
  if ((method & STEM_SUFFIX_STRIP) && all_ascii(out + 1, len)) stem(out);
  return out[0] != 0;
}

// Whether the `n` (at most 15) bytes at `text` are all ASCII; `last` is
// the last byte that may be read.
inline bool short_ascii(const unsigned char* text, unsigned n, const unsigned char* last) {
  constexpr uint64_t high = 0x8080808080808080u;
  uint64_t a, b;
  if (n >= 8) {
    std::memcpy(&a, text, 8);
    std::memcpy(&b, text + n - 8, 8);
    return ((a | b) & high) == 0;
  }
  if (last - text >= 7) {
    std::memcpy(&a, text, 8);
    return (a & high & ((uint64_t{1} << (8 * n)) - 1)) == 0;
  }
  return all_ascii(text, n);
}

inline InPlaceKey unicode_in_place_key(const unsigned char* text, unsigned n, int method,
                                       const unsigned char* last) {
  if ((method & STEM_SUFFIX_STRIP) || n > static_cast<unsigned>(MAXWORDLEN) || !short_ascii(text, n, last))
    return InPlaceKey::no;
  return InPlaceKey::fold_ascii;
}

}  // namespace utf8_rule_detail

// The keys of both UTF-8 rules: folded, and stemmed where ASCII. The
// folder's scratch space belongs to whoever made the rule object (it lives
// on the stack of with_word_rule), so that threads never share it.
struct Utf8Keys {
  unicode::KeyFolder* folder;

  bool key(const unsigned char* text, unsigned n, int method, unsigned char* out) const {
    return utf8_rule_detail::unicode_key(*folder, text, n, method, utf8_rule_detail::all_ascii(text, n), out);
  }
  InPlaceKey in_place_key(const unsigned char* text, unsigned n, int method, const unsigned char* last) const {
    return utf8_rule_detail::unicode_in_place_key(text, n, method, last);
  }
};

// Words of UAX #29.
struct Utf8WordRule : Utf8Keys {
  // fn(token_class, text, len, last) for each token of the text passes.
  template <typename Fn>
  void for_each_token(const unsigned char* doc, size_t len, Fn&& fn) const {
    if (len == 0) return;
    using namespace utf8_rule_detail;
    Alternation<Fn> out(doc + len - 1, fn);
    unicode::WordSegmenter segments(doc, doc + len);
    unicode::WordSegment s;
    const unsigned char* run = doc;  // start of the non-word run not yet handed out
    while (segments.next(&s)) {
      if (!s.is_word) continue;
      out.emit_run(run, static_cast<size_t>(s.begin - run));
      for (const unsigned char* p = s.begin; p < s.end;) {
        const unsigned n = piece_length(p, static_cast<size_t>(s.end - p), MAXWORDLEN, s.ascii, doc + len);
        out.emit(WORD_CLASS, p, n);
        p += n;
      }
      run = s.end;
    }
    out.emit_run(run, static_cast<size_t>(doc + len - run));
  }

  int first_token_class(const unsigned char* doc, size_t len) const {
    if (len == 0) return NON_WORD_CLASS;
    unicode::WordSegmenter segments(doc, doc + len);
    unicode::WordSegment s;
    return segments.next(&s) && s.is_word ? WORD_CLASS : NON_WORD_CLASS;
  }

  // fn(text, len, last) for each word piece of the inversion passes, as it
  // stands in the document.
  template <typename Fn>
  void for_each_word(const unsigned char* doc, size_t len, Fn&& fn) const {
    if (len == 0) return;
    const unsigned char* last = doc + len - 1;
    unicode::WordSegmenter segments(doc, doc + len);
    unicode::WordSegment s;
    while (segments.next(&s)) {
      if (!s.is_word) continue;
      for (const unsigned char* p = s.begin; p < s.end;) {
        const unsigned n = utf8_rule_detail::piece_length(p, static_cast<size_t>(s.end - p), MAXSTEMLEN, s.ascii, doc + len);
        fn(p, n, last);
        p += n;
      }
    }
  }

  // Bytes a token of the class may hold: a word holds ASCII letters and
  // digits, the ASCII marks that join word characters (' . : , ; _ ") and
  // the bytes of multi-byte characters; a non-word any byte but an ASCII
  // letter or digit.
  bool token_byte(int token_class, unsigned char c) const {
    const bool alnum = is_digit(c) || static_cast<unsigned>((c | 0x20) - 'a') < 26u;
    if (token_class == NON_WORD_CLASS) return !alnum;
    if (c >= 0x80) return !utf8_rule_detail::never_in_utf8(c);
    return alnum || std::strchr("'.:,;_\"", c) != nullptr;
  }
};

// Labels of a class index over the collection's character table.
struct Utf8LabelRule : Utf8Keys {
  Utf8LabelRule(unicode::KeyFolder* folder, const unsigned char* table) : Utf8Keys{folder}, table(table) {}
  const unsigned char* table;

  // A character of the text at p (p <= last) and whether it may stand in a
  // label (`label`) and begin one (`start`).
  struct LabelChar {
    unsigned len;
    bool label, start, digit;
  };
  LabelChar char_at(const unsigned char* p, const unsigned char* last) const {
    const unsigned char c = *p;
    if (c < 0x80) {
      return {1, table[c] != 0, is_word_start(table, c), is_digit(c)};
    }
    const unicode::Utf8Char u = unicode::decode_utf8(p, last + 1);
    if (!u.valid) return {1, false, false, false};
    const bool label = !unicode::is_separator_or_other(u.cp);
    return {u.len, label, label, label && unicode::is_decimal_digit(u.cp)};
  }

  // The length of the label at p (a label-start character), at most
  // `limit` bytes and MAXNUMERIC digits, without its trailing blanks.
  unsigned label_length(const unsigned char* p, const unsigned char* last, unsigned limit) const {
    const size_t avail = static_cast<size_t>(last - p) + 1;
    unsigned len = 0, digits = 0;
    while (len < avail) {
      const LabelChar c = char_at(p + len, last);
      if (!c.label || len + c.len > limit) break;
      if (c.digit && ++digits > MAXNUMERIC) break;
      len += c.len;
    }
    while (len > 0 && p[len - 1] == ' ') len--;
    return len;
  }
  // The length of the non-label run at p, at most MAXWORDLEN bytes.
  unsigned run_length(const unsigned char* p, const unsigned char* last) const {
    const size_t avail = static_cast<size_t>(last - p) + 1;
    unsigned len = 0;
    while (len < avail) {
      const LabelChar c = char_at(p + len, last);
      if (c.start || len + c.len > static_cast<unsigned>(MAXWORDLEN)) break;
      len += c.len;
    }
    return len;
  }

  template <typename Fn>
  void for_each_token(const unsigned char* doc, size_t len, Fn&& fn) const {
    if (len == 0) return;
    const unsigned char* last = doc + len - 1;
    int token_class = first_token_class(doc, len);
    for (const unsigned char* pos = doc; pos <= last; token_class ^= 1) {
      const unsigned n = token_class == WORD_CLASS ? label_length(pos, last, MAXWORDLEN) : run_length(pos, last);
      fn(token_class, pos, n, last);
      pos += n;
    }
  }

  int first_token_class(const unsigned char* doc, size_t len) const {
    return len > 0 && char_at(doc, doc + len - 1).start ? WORD_CLASS : NON_WORD_CLASS;
  }

  template <typename Fn>
  void for_each_word(const unsigned char* doc, size_t len, Fn&& fn) const {
    if (len == 0) return;
    const unsigned char* last = doc + len - 1;
    for (const unsigned char* pos = doc; pos <= last;) {
      const LabelChar c = char_at(pos, last);
      if (!c.start) {
        pos += c.len;
        continue;
      }
      const unsigned n = label_length(pos, last, MAXSTEMLEN);
      fn(pos, n, last);
      pos += n;
    }
  }

  // A label holds the table's ASCII bytes and the bytes of multi-byte
  // characters; a non-word the other ASCII bytes, the blank and any byte
  // above ASCII.
  bool token_byte(int token_class, unsigned char c) const {
    if (c >= 0x80) return token_class == NON_WORD_CLASS || !utf8_rule_detail::never_in_utf8(c);
    if (token_class == WORD_CLASS) return table[c] != 0;
    return !is_word_start(table, c);
  }
};

}  // namespace qv
