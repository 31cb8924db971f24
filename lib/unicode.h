// Unicode 15.0.0 for text of any bytes: UTF-8 decoding, general categories,
// the word boundaries of UAX #29, normalization (UAX #15) and case folding.
//
//   decode_utf8        one character: a well-formed UTF-8 sequence (Unicode
//                      ch. 3, Table 3-7) is its code point; every other byte
//                      is an ill-formed character of its own
//   encode_utf8        the bytes of a code point
//   general_category, is_letter_or_number, is_decimal_digit,
//   is_separator_or_other, word_break, is_extended_pictographic
//                      character properties (unassigned code points are Cn)
//   WordSegmenter      the segments between the default word boundaries
//                      (rules WB1 to WB999) of bytes that may be ill-formed;
//                      an ill-formed byte has Word_Break Other and is no
//                      letter, so a segment holding one is never a word
//   KeyFolder          the folding key NFKC(case folding(NFKC(s))) of a
//                      word, into a caller's buffer, without allocating
//   nfd, nfc, nfkd, nfkc, case_fold
//                      the same machinery over whole strings (they allocate)
//
// Case folding is the full one: statuses C and F of CaseFolding.txt.
//
// The tables (lib/unicode_tables.h) are generated from the Unicode data
// files by lib/unicode_tables.py and are read by lib/unicode.cpp alone.
//
// The segmenter decides text 64 bytes at a time: for a block that starts
// at a segment's first byte, one pass (AVX2 or SSE2 over the ASCII bytes, a
// table lookup for each character above ASCII) finds after which bytes a
// boundary lies, and next() hands out the segments between them by counting
// zero bits, inline and without a branch per byte. Only what the block
// cannot decide (Extend, Format, ZWJ, Hebrew letters, regional indicators,
// ill-formed bytes and what stands next to them; a segment running past the
// block) goes to the general path, code point by code point.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::unicode {

inline constexpr char kUnicodeVersion[] = "15.0.0";

// ---- UTF-8 -------------------------------------------------------------------

// One character at p (p < end): a well-formed UTF-8 sequence gives its code
// point, len 1..4, valid; any other byte is a character of its own: len 1,
// valid false, cp = the byte value.
struct Utf8Char {
  char32_t cp;
  unsigned len;
  bool valid;
};

__attribute__((always_inline)) inline Utf8Char decode_utf8(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  if (c < 0x80) return {c, 1, true};
  const size_t avail = static_cast<size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) {
    if (avail >= 2 && (p[1] & 0xC0) == 0x80) return {(c & 0x1Fu) << 6 | (p[1] & 0x3Fu), 2, true};
  } else if (c >= 0xE0 && c <= 0xEF) {
    // E0 excludes overlongs (second byte A0..BF), ED the surrogates (80..9F).
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (avail >= 3 && p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80)
      return {(c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu), 3, true};
  } else if (c >= 0xF0 && c <= 0xF4) {
    // F0 excludes overlongs (90..BF), F4 what lies above U+10FFFF (80..8F).
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (avail >= 4 && p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80)
      return {(c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu), 4, true};
  }
  return {c, 1, false};
}

// Writes the UTF-8 form of cp (a scalar value) at out; returns its length.
inline unsigned encode_utf8(char32_t cp, unsigned char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
    out[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
  out[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// ---- character properties ---------------------------------------------------------

enum class GeneralCategory : uint8_t {
  Cn, Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So, Zs, Zl, Zp, Cc, Cf, Cs, Co,
};

enum class WordBreak : uint8_t {
  Other, CR, LF, Newline, Extend, ZWJ, Regional_Indicator, Format, Katakana, Hebrew_Letter,
  ALetter, Single_Quote, Double_Quote, MidNumLet, MidLetter, MidNum, Numeric, ExtendNumLet,
  WSegSpace,
};

// Any char32_t is accepted; values above U+10FFFF are unassigned (Cn, Other).
GeneralCategory general_category(char32_t cp);
WordBreak word_break(char32_t cp);
bool is_extended_pictographic(char32_t cp);

namespace detail {
bool is_letter_or_number_above_ascii(char32_t cp);
bool is_decimal_digit_above_ascii(char32_t cp);
}  // namespace detail

// L* or N*.
inline bool is_letter_or_number(char32_t cp) {
  if (cp < 0x80) return cp - U'0' < 10u || (cp | 0x20u) - U'a' < 26u;
  return detail::is_letter_or_number_above_ascii(cp);
}
// Nd.
inline bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp - U'0' < 10u;
  return detail::is_decimal_digit_above_ascii(cp);
}
// Z* or C* (Cn included).
bool is_separator_or_other(char32_t cp);

// ---- word segments ---------------------------------------------------------------

// UAX #29 word segments over bytes that may hold ill-formed UTF-8.
struct WordSegment {
  const unsigned char* begin;  // [begin, end), never empty
  const unsigned char* end;
  bool is_word;  // holds a character of gc L* or N* and no ill-formed byte
  bool ascii;    // every byte < 0x80
};

namespace detail {

// Byte kinds of the byte-by-byte ASCII path, one bit per Word_Break class
// (ASCII has no Hebrew letters, Katakana, Extend, Format, ZWJ, regional
// indicators or pictographs). Every byte of 0x80 or more is kHigh.
enum : uint8_t {
  kLetter = 0x01,        // ALetter
  kDigit = 0x02,         // Numeric
  kUnderscore = 0x04,    // ExtendNumLet
  kJoinsLetters = 0x08,  // MidLetter, MidNumLet, Single_Quote: : . '
  kJoinsDigits = 0x10,   // MidNum, MidNumLet, Single_Quote: , ; . '
  kSpace = 0x20,         // WSegSpace
  kLineBreak = 0x40,     // CR, LF, Newline
  kHigh = 0x80,
  kWordChar = kLetter | kDigit | kUnderscore,
};

struct ByteKinds {
  uint8_t kind[256];
  constexpr ByteKinds() : kind() {
    for (int c = 'A'; c <= 'Z'; c++) kind[c] = kLetter;
    for (int c = 'a'; c <= 'z'; c++) kind[c] = kLetter;
    for (int c = '0'; c <= '9'; c++) kind[c] = kDigit;
    for (const char* c = ":.'"; *c; c++) kind[static_cast<unsigned char>(*c)] |= kJoinsLetters;
    for (const char* c = ",;.'"; *c; c++) kind[static_cast<unsigned char>(*c)] |= kJoinsDigits;
    for (const char* c = "\r\n\v\f"; *c; c++) kind[static_cast<unsigned char>(*c)] = kLineBreak;
    kind[static_cast<unsigned char>('_')] = kUnderscore;
    kind[static_cast<unsigned char>(' ')] = kSpace;
    for (int c = 0x80; c < 0x100; c++) kind[c] = kHigh;
  }
};
inline constexpr ByteKinds kByteKinds;

// Whether blocks are classified with AVX2 (where the processor has it)
// rather than SSE2; tests turn it off to check the other. Returns the
// previous setting. Not for use while another thread segments.
bool use_avx2_blocks(bool on);

// The whole state of a segmenter, with the masks of its block.
struct SegmentCursor {
  const unsigned char* at;     // the next segment's first byte
  const unsigned char* end;
  const unsigned char* block;  // the byte that bit 0 of the masks stands for
  uint64_t ahead;              // `stops` from `at` on
  uint64_t stops;              // bit i: a boundary follows block[i], or `unknown` has bit i
  uint64_t unknown;            // bit i: the block cannot tell; bits 62, 63 and those past the end always
  uint64_t word_ends;          // bit i: the segment that ends at stop i holds a letter or digit
  uint64_t ascii_ends;         // bit i: ... only bytes below 0x80

  // The next segment when the masks decide it. The loop carries only
  // `ahead`, which loses its lowest bit per segment.
  bool take_known(WordSegment* seg) {
    const unsigned last = static_cast<unsigned>(__builtin_ctzll(ahead));  // never 0: bit 63 stops
    if ((unknown >> last) & 1) return false;
    const unsigned char* stop = block + last + 1;
    const uint64_t stop_bit = uint64_t{1} << last;
    *seg = {at, stop, (word_ends & stop_bit) != 0, (ascii_ends & stop_bit) != 0};
    at = stop;
    ahead &= ahead - 1;
    return true;
  }
};

}  // namespace detail

class WordSegmenter {
 public:
  // Segments the bytes [text, end).
  WordSegmenter(const unsigned char* text, const unsigned char* end)
      : cur_{text, end, text, uint64_t{1} << 63, uint64_t{1} << 63, uint64_t{3} << 62, 0, 0} {
    if (text != end) {
      detail::SegmentCursor c = cur_;
      first_block(&c);
      cur_ = c;
    }
  }

  // The next segment in order; false after the last. Segments tile the text exactly.
  bool next(WordSegment* seg) {
    if (cur_.take_known(seg)) return true;
    // The slow path works on a copy of the cursor, whose address it takes,
    // and hands back the segment's end and flags in registers, so that
    // neither cur_ nor *seg need live in memory.
    const unsigned char* begin = cur_.at;
    detail::SegmentCursor c = cur_;
    const SlowSegment found = next_slow(&c);
    cur_ = c;
    *seg = {begin, found.end, (found.flags & kSlowWord) != 0, (found.flags & kSlowAscii) != 0};
    return found.flags & kSlowFound;
  }

 private:
  struct SlowSegment {
    const unsigned char* end;
    uint64_t flags;
  };
  static constexpr uint64_t kSlowFound = 1, kSlowWord = 2, kSlowAscii = 4;

  // A new block at the cursor when the stop was at the block's end, else
  // the segment by the ASCII rules or the general ones; no kSlowFound at
  // the end of the text.
  static SlowSegment next_slow(detail::SegmentCursor* cur);
  static void first_block(detail::SegmentCursor* cur);

  detail::SegmentCursor cur_;
};

// ---- folding keys ----------------------------------------------------------------

// key = NFKC(full case folding (C+F) (NFKC(s))) of s, well-formed UTF-8 of at
// most 255 bytes, written to out (room for 255 bytes) and cut at the last
// code point boundary within 255 bytes; returns its length (may be 0). An
// ill-formed byte of s is taken as U+FFFD, and of a longer s only the
// characters within its first 255 bytes are folded. Owns its scratch
// buffers, so a call allocates nothing; one object per thread.
class KeyFolder {
 public:
  static constexpr unsigned kMaxKey = 255;
  unsigned fold(const unsigned char* s, size_t n, unsigned char* out);

  // Room for the decomposed forms of 255 bytes (lib/unicode.cpp checks it
  // against the bounds the table generator finds).
  static constexpr unsigned kScratch = 1536;

 private:
  unsigned fold_general(const unsigned char* s, size_t n, unsigned char* out);

  char32_t first_[kScratch];   // NFKC(s)
  char32_t second_[kScratch];  // NFKD(fold(NFKC(s))), then composed
};

// ---- whole strings (for tests and tools; these allocate) ---------------------------------
// The input is a sequence of scalar values (no surrogates, nothing above U+10FFFF).

std::u32string nfd(std::u32string_view s);
std::u32string nfc(std::u32string_view s);
std::u32string nfkd(std::u32string_view s);
std::u32string nfkc(std::u32string_view s);
std::u32string case_fold(std::u32string_view s);  // full: statuses C and F

// UTF-8 and code points (ill-formed bytes become U+FFFD).
std::u32string utf32_of(std::string_view utf8);
std::string utf8_of(std::u32string_view s);

}  // namespace qv::unicode
