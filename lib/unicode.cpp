// What lib/unicode.h does not inline, over the generated tables: character
// properties; the segmenter's blocks (classifying 64 bytes into masks) and
// its slow paths (byte by byte over ASCII, then the full rules over code
// points); normalization with case folding (decomposition, canonical
// ordering, canonical composition) for the key folder and whole strings.
#include "lib/unicode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "lib/unicode_tables.h"

namespace qv::unicode {

namespace {

static_assert(std::string_view(kUnicodeVersion) == tables::kDataVersion,
              "lib/unicode_tables.h was generated from other Unicode data");
static_assert(KeyFolder::kScratch >= tables::kKeyDecomposedMax && KeyFolder::kScratch >= tables::kKeyRefoldedMax,
              "the key folder's scratch cannot hold the decomposition of 255 bytes");

constexpr char32_t kCodeSpace = 0x110000;
constexpr char32_t kReplacement = 0xFFFD;

// ---- word properties ----------------------------------------------------------

constexpr unsigned kWordBreakMask = 0x1F;
constexpr unsigned kLetterOrNumber = 0x20;
constexpr unsigned kPictographic = 0x40;

constexpr uint32_t bit(WordBreak w) { return 1u << static_cast<unsigned>(w); }

// Classes of the rules. kNone, past the last Word_Break value, stands for
// "no character" (before the segment's first, or at the end of the text).
constexpr unsigned kNone = 31;
constexpr uint32_t kAHLetter = bit(WordBreak::ALetter) | bit(WordBreak::Hebrew_Letter);
constexpr uint32_t kMidLetterQ = bit(WordBreak::MidLetter) | bit(WordBreak::MidNumLet) | bit(WordBreak::Single_Quote);
constexpr uint32_t kMidNumQ = bit(WordBreak::MidNum) | bit(WordBreak::MidNumLet) | bit(WordBreak::Single_Quote);
constexpr uint32_t kIgnored = bit(WordBreak::Extend) | bit(WordBreak::Format) | bit(WordBreak::ZWJ);
constexpr uint32_t kLineEnds = bit(WordBreak::CR) | bit(WordBreak::LF) | bit(WordBreak::Newline);
constexpr uint32_t kAHLetterOrNumeric = kAHLetter | bit(WordBreak::Numeric);
constexpr uint32_t kJoinedByExtendNumLet = kAHLetterOrNumeric | bit(WordBreak::Katakana);

constexpr unsigned wb(WordBreak w) { return static_cast<unsigned>(w); }
constexpr bool in(uint32_t set, unsigned cls) { return (set >> cls) & 1u; }

inline unsigned word_property_of(char32_t cp) { return cp < kCodeSpace ? tables::word_property(cp) : 0; }

// One character of a segment: its word property byte (0 for an ill-formed
// byte), its length and whether it is ill-formed.
struct SegChar {
  unsigned property;
  unsigned len;
  bool ill_formed;
};

inline SegChar seg_char(const unsigned char* p, const unsigned char* end) {
  if (*p < 0x80) return {tables::word_property(*p), 1, false};
  const Utf8Char c = decode_utf8(p, end);
  if (!c.valid) return {0, 1, true};
  return {tables::word_property(c.cp), c.len, false};
}

// The class of the first character at or after p that WB4 does not skip.
unsigned class_after(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const SegChar c = seg_char(p, end);
    const unsigned cls = c.property & kWordBreakMask;
    if (!in(kIgnored, cls)) return cls;
    p += c.len;
  }
  return kNone;
}

// ---- normalization ------------------------------------------------------------

constexpr unsigned kNfcMaybe = 0x02;
constexpr unsigned kKeySelf = 0x10;
constexpr unsigned kKeyFolded = 0x20;
constexpr unsigned kDecomposes = 0x40;
constexpr unsigned kFolds = 0x80;

// Hangul syllables (Unicode ch. 3.12).
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr unsigned kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount,
                   kSCount = kLCount * kNCount;

inline unsigned norm_property_of(char32_t cp) { return cp < kCodeSpace ? tables::norm_property(cp) : 0; }
inline unsigned ccc_of(char32_t cp) { return norm_property_of(cp) & 0xFF; }

// Appends cp at buf[n], moving it before the non-starters of a higher
// combining class that end the buffer (canonical ordering).
inline void push_ordered(char32_t cp, char32_t* buf, size_t& n) {
  const unsigned ccc = ccc_of(cp);
  size_t i = n++;
  if (ccc != 0)
    while (i > 0 && ccc_of(buf[i - 1]) > ccc) {
      buf[i] = buf[i - 1];
      i--;
    }
  buf[i] = cp;
}

// Appends the full decomposition of cp (compatibility or canonical) in
// canonical order. buf has room for kMaxDecomposition more code points.
void push_decomposed(char32_t cp, bool compat, char32_t* buf, size_t& n) {
  if (cp - kSBase < kSCount) {
    const unsigned s = cp - kSBase;
    buf[n++] = kLBase + s / kNCount;
    buf[n++] = kVBase + (s % kNCount) / kTCount;
    if (s % kTCount) buf[n++] = kTBase + s % kTCount;
    return;
  }
  if (norm_property_of(cp) >> 8 & kDecomposes) {
    const uint32_t r = tables::kDecompositions[tables::decomposition_index(cp)];
    const unsigned nfd_len = r >> 6 & 31, nfkd_len = r & 31;
    const char32_t* seq = tables::kSequences + (r >> 11);
    if (compat) {
      if (r & 0x20) seq += nfd_len;
      for (unsigned i = 0; i < nfkd_len; i++) push_ordered(seq[i], buf, n);
      return;
    }
    if (nfd_len) {
      for (unsigned i = 0; i < nfd_len; i++) push_ordered(seq[i], buf, n);
      return;
    }
  }
  push_ordered(cp, buf, n);
}

// The full case folding of cp: a pointer into the tables and its length,
// or cp itself (through `self`).
inline const char32_t* folding_of(char32_t cp, unsigned* len, char32_t* self) {
  if (norm_property_of(cp) >> 8 & kFolds) {
    const uint32_t r = tables::kFoldings[tables::folding_index(cp)];
    *len = r & 3;
    return tables::kSequences + (r >> 2);
  }
  *self = cp;
  *len = 1;
  return self;
}

// The primary composite of a and b, or 0.
char32_t composite_of(char32_t a, char32_t b) {
  if (a - kLBase < kLCount && b - kVBase < kVCount)
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  if (a - kSBase < kSCount && (a - kSBase) % kTCount == 0 && b - kTBase - 1 < kTCount - 1)
    return a + (b - kTBase);
  if (a >= (1u << 21) || b >= kCodeSpace) return 0;
  const uint64_t key = uint64_t{a} << 21 | b;
  const uint64_t* pairs = tables::kCompositionPairs;
  const uint64_t* end = pairs + std::size(tables::kCompositionPairs);
  const uint64_t* at = std::lower_bound(pairs, end, key);
  return at != end && *at == key ? tables::kCompositionResults[at - pairs] : 0;
}

// Canonical composition of buf[0, n) in place (canonically ordered input);
// returns the new length.
size_t compose(char32_t* buf, size_t n) {
  if (n == 0) return 0;
  size_t starter = 0, out = 1;
  // The class of the last character kept since the starter (0: the
  // starter itself); 256 while no starter has been seen, which blocks all.
  unsigned last_ccc = ccc_of(buf[0]) == 0 ? 0 : 256;
  for (size_t i = 1; i < n; i++) {
    const char32_t c = buf[i];
    const unsigned prop = norm_property_of(c);
    const unsigned ccc = prop & 0xFF;
    if ((prop >> 8 & kNfcMaybe) && (last_ccc < ccc || last_ccc == 0)) {
      if (const char32_t comp = composite_of(buf[starter], c)) {
        buf[starter] = comp;
        continue;
      }
    }
    if (ccc == 0) starter = out;
    last_ccc = ccc;
    buf[out++] = c;
  }
  return out;
}

// Decomposes src (n code points) into dst, which has room for
// n * kMaxDecomposition code points.
size_t decompose(const char32_t* src, size_t n, bool compat, char32_t* dst) {
  size_t len = 0;
  for (size_t i = 0; i < n; i++) push_decomposed(src[i], compat, dst, len);
  return len;
}

std::u32string normalized(std::u32string_view s, bool compat, bool composed) {
  std::u32string out(s.size() * tables::kMaxDecomposition, U'\0');
  size_t n = decompose(s.data(), s.size(), compat, out.data());
  if (composed) n = compose(out.data(), n);
  out.resize(n);
  return out;
}

}  // namespace

// ---- character properties ------------------------------------------------------

GeneralCategory general_category(char32_t cp) {
  return static_cast<GeneralCategory>(cp < kCodeSpace ? tables::general_category(cp) : 0);
}

WordBreak word_break(char32_t cp) { return static_cast<WordBreak>(word_property_of(cp) & kWordBreakMask); }

bool is_extended_pictographic(char32_t cp) { return word_property_of(cp) & kPictographic; }

bool is_separator_or_other(char32_t cp) {
  const GeneralCategory gc = general_category(cp);
  return gc == GeneralCategory::Cn || gc >= GeneralCategory::Zs;
}

namespace detail {
bool is_letter_or_number_above_ascii(char32_t cp) { return word_property_of(cp) & kLetterOrNumber; }
bool is_decimal_digit_above_ascii(char32_t cp) { return general_category(cp) == GeneralCategory::Nd; }
}  // namespace detail

// ---- word segments -------------------------------------------------------------

using detail::SegmentCursor;

namespace {

void next_general(SegmentCursor& cur, WordSegment* seg);

// What the rules need of 64 bytes, bit i for byte i. classify() fills the
// ASCII part; every byte of a multi-byte character then gets the bits of
// its character's class.
struct ByteMasks {
  uint64_t letter = 0;      // ALetter
  uint64_t digit = 0;       // Numeric
  uint64_t extend_num = 0;  // ExtendNumLet
  uint64_t marks = 0;       // ASCII : . ' , ;
  uint64_t space = 0;       // WSegSpace
  uint64_t cr = 0;
  uint64_t high = 0;        // 0x80 and above
  uint64_t letters_digits = 0;  // general category L* or N*
};

#if defined(__x86_64__) || defined(__i386__)
// Nibble tables: a byte's flags are lo[byte & 15] & hi[byte >> 4] (bytes of
// 0x80 and more have none). Two letter flags because 'A'..'Z' and 'a'..'z'
// end at different low nibbles in their two columns; two mark flags for the
// marks of columns 2 (' , .) and 3 (: ;).
enum : uint8_t {
  kFlagLetter4 = 0x01,  // 0x41..0x4F, 0x61..0x6F
  kFlagLetter5 = 0x02,  // 0x50..0x5A, 0x70..0x7A
  kFlagDigit = 0x04,
  kFlagUnderscore = 0x08,
  kFlagMark2 = 0x10,    // 0x27 0x2C 0x2E
  kFlagMark3 = 0x20,    // 0x3A 0x3B
  kFlagSpace = 0x40,
  kFlagCr = 0x80,
};

struct NibbleTables {
  uint8_t lo[16], hi[16];
  constexpr NibbleTables() : lo(), hi() {
    for (int n = 0; n < 16; n++) {
      uint8_t f = 0;
      if (n >= 1) f |= kFlagLetter4;
      if (n <= 0xA) f |= kFlagLetter5;
      if (n <= 9) f |= kFlagDigit;
      if (n == 0xF) f |= kFlagUnderscore;
      if (n == 0x7 || n == 0xC || n == 0xE) f |= kFlagMark2;
      if (n == 0xA || n == 0xB) f |= kFlagMark3;
      if (n == 0) f |= kFlagSpace;
      if (n == 0xD) f |= kFlagCr;
      lo[n] = f;
    }
    hi[0] = kFlagCr;
    hi[2] = kFlagMark2 | kFlagSpace;
    hi[3] = kFlagDigit | kFlagMark3;
    hi[4] = hi[6] = kFlagLetter4;
    hi[5] = kFlagLetter5 | kFlagUnderscore;
    hi[7] = kFlagLetter5;
  }
};
constexpr NibbleTables kNibbles;

__attribute__((target("avx2"), always_inline)) inline ByteMasks classify_avx2(const unsigned char* p) {
  const __m256i lo_table = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.lo)));
  const __m256i hi_table = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kNibbles.hi)));
  const __m256i nibble = _mm256_set1_epi8(0x0F), zero = _mm256_setzero_si256();
  const __m256i letter = _mm256_set1_epi8(kFlagLetter4 | kFlagLetter5), digit = _mm256_set1_epi8(kFlagDigit);
  const __m256i underscore = _mm256_set1_epi8(kFlagUnderscore), mark = _mm256_set1_epi8(kFlagMark2 | kFlagMark3);
  const __m256i space = _mm256_set1_epi8(kFlagSpace), cr = _mm256_set1_epi8(static_cast<char>(kFlagCr));
  ByteMasks m;
#pragma GCC unroll 2
  for (int at = 0; at < 64; at += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    const __m256i lo = _mm256_shuffle_epi8(lo_table, _mm256_and_si256(v, nibble));
    const __m256i hi = _mm256_shuffle_epi8(hi_table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i f = _mm256_and_si256(lo, hi);
    // The bytes with none of the flags, inverted.
#define QV_HAS(flags) \
  (uint64_t{~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(f, flags), zero)))} << at)
    m.letter |= QV_HAS(letter);
    m.digit |= QV_HAS(digit);
    m.extend_num |= QV_HAS(underscore);
    m.marks |= QV_HAS(mark);
    m.space |= QV_HAS(space);
    m.cr |= QV_HAS(cr);
#undef QV_HAS
    m.high |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(v))} << at;
  }
  m.letters_digits = m.letter | m.digit;
  return m;
}

// Read once at start-up. A segmenter made by another file's static
// initializer before this one runs sees false and takes SSE2, which gives
// the same masks.
const bool kCpuHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
bool use_avx2 = kCpuHasAvx2;
#endif

// The same by comparisons, 16 bytes at a time.
__attribute__((always_inline)) inline ByteMasks classify_sse2(const unsigned char* p) {
  ByteMasks m;
#if defined(__SSE2__)
  const __m128i x20 = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), zero = _mm_set1_epi8('0');
  const __m128i k25 = _mm_set1_epi8(25), k9 = _mm_set1_epi8(9);
  auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  auto bits = [](__m128i v, int at) {
    return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(v))) << at;
  };
#pragma GCC unroll 4
  for (int at = 0; at < 64; at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    // (v | 0x20) - 'a' <= 25 and v - '0' <= 9, unsigned.
    const __m128i l = _mm_sub_epi8(_mm_or_si128(v, x20), a);
    const __m128i d = _mm_sub_epi8(v, zero);
    m.letter |= bits(_mm_cmpeq_epi8(_mm_max_epu8(l, k25), k25), at);
    m.digit |= bits(_mm_cmpeq_epi8(_mm_max_epu8(d, k9), k9), at);
    m.extend_num |= bits(eq(v, '_'), at);
    m.marks |= bits(_mm_or_si128(_mm_or_si128(_mm_or_si128(eq(v, '.'), eq(v, '\'')), _mm_or_si128(eq(v, ':'), eq(v, ','))),
                                 eq(v, ';')),
                    at);
    m.space |= bits(eq(v, ' '), at);
    m.cr |= bits(eq(v, '\r'), at);
    m.high |= bits(v, at);
  }
#else
  using namespace detail;
  for (int i = 0; i < 64; i++) {
    const unsigned k = kByteKinds.kind[p[i]];
    const uint64_t b = uint64_t{1} << i;
    if (k & kLetter) m.letter |= b;
    if (k & kDigit) m.digit |= b;
    if (k & kUnderscore) m.extend_num |= b;
    if (k & (kJoinsLetters | kJoinsDigits)) m.marks |= b;
    if (k & kSpace) m.space |= b;
    if (p[i] == '\r') m.cr |= b;
    if (k & kHigh) m.high |= b;
  }
#endif
  m.letters_digits = m.letter | m.digit;
  return m;
}

inline uint64_t bit_at(int i) { return uint64_t{1} << i; }
// Bits [from, to) of 64, both clipped to 0..64.
inline uint64_t bits_between(int from, int to) {
  from = std::max(from, 0);
  to = std::min(to, 64);
  if (from >= to) return 0;
  return (to - from == 64 ? ~uint64_t{0} : (bit_at(to - from) - 1)) << from;
}

// The 64 bytes to classify: the text itself, or its last bytes followed by NULs.
__attribute__((always_inline)) inline const unsigned char* block_bytes(const SegmentCursor& c, unsigned char* padded) {
  const size_t avail = static_cast<size_t>(c.end - c.at);
  if (avail >= 64) return c.at;
  std::memcpy(padded, c.at, avail);
  std::memset(padded + avail, 0, 64 - avail);  // NUL is Other: nothing joins across it
  return padded;
}

// Bit i of `stops` says whether a boundary follows byte i. With x >> 1
// holding byte i + 1's bit at i and x << 1 byte i - 1's, the rules join
// bytes i and i + 1 when both are letters, digits or connectors (WB5,
// WB8-10, WB13a-b), both Katakana or Katakana and a connector (WB13-13b),
// when either belongs to a mark with letters on both sides (WB6-7) or
// digits on both sides (WB11-12), for two spaces (WB3d), for CR LF (WB3),
// and within a character; every other pair has a boundary. Byte -1 counts
// as nothing, which is right because a block starts a segment.
//
// Characters of the classes that need more (Extend, Format and ZWJ, which
// WB4 hides; Hebrew letters; regional indicators) and ill-formed bytes are
// left to the general path: the stops before and after them, and those of
// a mark next to them, whose decision looks one character further, are
// unknown.
__attribute__((always_inline)) inline void refill_with(SegmentCursor& c, const unsigned char* p, ByteMasks m) {
  const size_t avail = static_cast<size_t>(c.end - c.at);
  using namespace detail;
  uint64_t katakana = 0, left_out = 0, within = 0, join = 0, unknown = 0;
  // Multi-byte marks, to be decided once every class is known.
  struct Mark {
    int at, len;
    bool letters, digits;
  } mark_list[32];  // each at least two bytes long
  int marks_found = 0;
  for (uint64_t high = m.high; high;) {
    const int i = __builtin_ctzll(high);
    const Utf8Char u = decode_utf8(c.at + i, c.end);
    const uint64_t bytes = bits_between(i, i + static_cast<int>(u.len));
    high &= ~bytes;
    within |= bytes & (bytes >> 1);
    if (!u.valid) {
      left_out |= bytes;
      continue;
    }
    const unsigned prop = tables::word_property(u.cp);
    if (prop & kLetterOrNumber) m.letters_digits |= bytes;
    switch (static_cast<WordBreak>(prop & kWordBreakMask)) {
      case WordBreak::ALetter: m.letter |= bytes; break;
      case WordBreak::Numeric: m.digit |= bytes; break;
      case WordBreak::ExtendNumLet: m.extend_num |= bytes; break;
      case WordBreak::Katakana: katakana |= bytes; break;
      case WordBreak::WSegSpace: m.space |= bytes; break;
      case WordBreak::MidLetter:
      case WordBreak::MidNumLet:
      case WordBreak::MidNum: {
        const auto w = static_cast<WordBreak>(prop & kWordBreakMask);
        mark_list[marks_found++] = {i, static_cast<int>(u.len), w != WordBreak::MidNum, w != WordBreak::MidLetter};
        break;
      }
      case WordBreak::Other:
      case WordBreak::Newline:  // breaks on both sides, as Other does, and WB4 is left out anyway
        break;
      default:
        left_out |= bytes;
        break;
    }
  }
  const uint64_t word = m.letter | m.digit | m.extend_num;
  // Marks between word characters, ASCII ones first.
  for (uint64_t between = m.marks & (word << 1) & (word >> 1); between; between &= between - 1) {
    const int i = __builtin_ctzll(between);
    const unsigned kind = kByteKinds.kind[p[i]];
    if (((kind & kJoinsLetters) && (m.letter >> (i - 1) & m.letter >> (i + 1) & 1)) ||
        ((kind & kJoinsDigits) && (m.digit >> (i - 1) & m.digit >> (i + 1) & 1)))
      join |= bits_between(i - 1, i + 1);
  }
  for (int k = 0; k < marks_found; k++) {
    const Mark& mk = mark_list[k];
    const int before = mk.at - 1, after = mk.at + mk.len;
    const uint64_t around = bits_between(before, after);
    if (after >= 64 || (before >= 0 && (left_out >> before & 1)) || (left_out >> after & 1)) {
      unknown |= around;
    } else if (before >= 0 && ((mk.letters && (m.letter >> before & m.letter >> after & 1)) ||
                               (mk.digits && (m.digit >> before & m.digit >> after & 1)))) {
      join |= around;
    }
  }
  uint64_t crlf = 0;
  for (uint64_t cr = m.cr & ~bit_at(63); cr; cr &= cr - 1) {
    const int i = __builtin_ctzll(cr);
    if (p[i + 1] == '\n') crlf |= bit_at(i);
  }
  join |= (word & (word >> 1)) | (m.space & (m.space >> 1)) | crlf | within | (katakana & (katakana >> 1)) |
          (katakana & (m.extend_num >> 1)) | (m.extend_num & (katakana >> 1));
  unknown |= left_out | (left_out >> 1) | (m.marks & (left_out << 1)) | ((m.marks >> 1) & (left_out >> 2)) |
             uint64_t{3} << 62;
  if (avail < 64) unknown |= ~uint64_t{0} << avail;  // no segment starts at the end
  c.unknown = unknown;
  c.stops = ~join | unknown;
  // Within a segment the bits of ~stops are a run of ones ending below its
  // stop: adding a bit of the run carries into the stop.
  const uint64_t inside = ~c.stops;
  c.word_ends = (((m.letters_digits & inside) + inside) | m.letters_digits) & c.stops;
  c.ascii_ends = ~(((m.high & inside) + inside) | m.high) & c.stops;
  c.block = c.at;
  c.ahead = c.stops;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void refill_avx2(SegmentCursor& c) {
  unsigned char padded[64];
  const unsigned char* p = block_bytes(c, padded);
  refill_with(c, p, classify_avx2(p));
}
#endif
void refill_sse2(SegmentCursor& c) {
  unsigned char padded[64];
  const unsigned char* p = block_bytes(c, padded);
  refill_with(c, p, classify_sse2(p));
}

void refill(SegmentCursor& c) {
#if defined(__x86_64__) || defined(__i386__)
  if (use_avx2) return refill_avx2(c);
#endif
  refill_sse2(c);
}

// One segment by the ASCII rules, left to next_general where a byte of
// 0x80 or more stands close enough to matter.
void next_ascii(SegmentCursor& cur, WordSegment* seg) {
  using namespace detail;
  const unsigned char* const begin = cur.at;
  const unsigned char* const end = cur.end;
  const uint8_t first = kByteKinds.kind[*begin];
  const unsigned char* q = begin + 1;
  bool is_word = false;
  if (first & kWordChar) {
    // Letters, digits and '_' all join each other (WB5, WB8-10, WB13a-b);
    // a letter joins a letter across : . ' and a digit a digit across , ; . ' (WB6-7, WB11-12).
    unsigned seen = first, last = first;
    while (q != end) {
      const unsigned k = kByteKinds.kind[*q];
      if (k & kWordChar) {
        seen |= k;
        last = k;
        q++;
        continue;
      }
      if (k & kHigh) return next_general(cur, seg);
      if (((k & kJoinsLetters) && (last & kLetter)) || ((k & kJoinsDigits) && (last & kDigit))) {
        if (q + 1 == end) break;
        const unsigned after = kByteKinds.kind[q[1]];
        if (after & kHigh) return next_general(cur, seg);
        if (after & last) {
          q += 2;
          continue;
        }
      }
      break;
    }
    is_word = (seen & (kLetter | kDigit)) != 0;
  } else if (first & kSpace) {
    while (q != end && *q == ' ') q++;  // WB3d
    if (q != end && *q >= 0x80) return next_general(cur, seg);
  } else if (first & kLineBreak) {
    if (*begin == '\r' && q != end && *q == '\n') q++;  // WB3, then WB3a
  } else if (first & kHigh) {
    return next_general(cur, seg);
  } else if (q != end && *q >= 0x80) {
    return next_general(cur, seg);
  }
  *seg = {begin, q, is_word, true};
  cur.at = q;
}

// One segment from the cursor by WB3 to WB999. A segment starts afresh: no rule
// can join across a boundary the rules have already put, so the state
// before the segment never matters.
void next_general(SegmentCursor& cur, WordSegment* seg) {
  const unsigned char* const begin = cur.at;
  const unsigned char* const end = cur.end;
  SegChar c = seg_char(begin, end);
  const unsigned char* p = begin + c.len;
  bool ascii = *begin < 0x80;
  bool letter_or_number = c.property & kLetterOrNumber;
  bool ill_formed = c.ill_formed;
  unsigned raw = c.property & kWordBreakMask;  // the previous character itself
  unsigned prev = raw, prev2 = kNone;          // the previous two that WB4 does not skip
  unsigned regional_run = raw == wb(WordBreak::Regional_Indicator);

  if (raw == wb(WordBreak::CR)) {
    if (p < end && *p == '\n') p++;  // WB3
  } else if (!in(kLineEnds, raw)) {  // WB3a
    while (p < end) {
      c = seg_char(p, end);
      const unsigned cls = c.property & kWordBreakMask;
      if (in(kLineEnds, cls)) break;  // WB3b
      // WB4 hides Extend, Format and ZWJ from every rule after it; the
      // rules from WB5 on all join, so their order does not matter.
      const bool skipped = in(kIgnored, cls);
      unsigned next_class = kNone + 1;  // the class after this character, found when a rule asks
      auto after = [&] {
        if (next_class > kNone) next_class = class_after(p + c.len, end);
        return next_class;
      };
      const bool join =
          (raw == wb(WordBreak::ZWJ) && (c.property & kPictographic)) ||                  // WB3c
          (raw == wb(WordBreak::WSegSpace) && cls == wb(WordBreak::WSegSpace)) ||          // WB3d
          skipped ||                                                                        // WB4
          (in(kAHLetter, prev) && in(kAHLetter, cls)) ||                                    // WB5
          (in(kAHLetter, prev) && in(kMidLetterQ, cls) && in(kAHLetter, after())) ||        // WB6
          (in(kAHLetter, prev2) && in(kMidLetterQ, prev) && in(kAHLetter, cls)) ||          // WB7
          (prev == wb(WordBreak::Hebrew_Letter) && cls == wb(WordBreak::Single_Quote)) ||  // WB7a
          (prev == wb(WordBreak::Hebrew_Letter) && cls == wb(WordBreak::Double_Quote) &&
           after() == wb(WordBreak::Hebrew_Letter)) ||                                      // WB7b
          (prev2 == wb(WordBreak::Hebrew_Letter) && prev == wb(WordBreak::Double_Quote) &&
           cls == wb(WordBreak::Hebrew_Letter)) ||                                          // WB7c
          (in(kAHLetterOrNumeric, prev) && in(kAHLetterOrNumeric, cls)) ||                  // WB8-10
          (prev2 == wb(WordBreak::Numeric) && in(kMidNumQ, prev) && cls == wb(WordBreak::Numeric)) ||  // WB11
          (prev == wb(WordBreak::Numeric) && in(kMidNumQ, cls) && after() == wb(WordBreak::Numeric)) ||  // WB12
          (prev == wb(WordBreak::Katakana) && cls == wb(WordBreak::Katakana)) ||            // WB13
          (in(kJoinedByExtendNumLet | bit(WordBreak::ExtendNumLet), prev) &&
           cls == wb(WordBreak::ExtendNumLet)) ||                                           // WB13a
          (prev == wb(WordBreak::ExtendNumLet) && in(kJoinedByExtendNumLet, cls)) ||       // WB13b
          (prev == wb(WordBreak::Regional_Indicator) && cls == wb(WordBreak::Regional_Indicator) &&
           regional_run % 2 == 1);                                                          // WB15, WB16
      if (!join) break;
      ascii = ascii && *p < 0x80;
      letter_or_number = letter_or_number || (c.property & kLetterOrNumber);
      ill_formed = ill_formed || c.ill_formed;
      p += c.len;
      raw = cls;
      if (skipped) continue;
      prev2 = prev;
      prev = cls;
      regional_run = cls == wb(WordBreak::Regional_Indicator) ? regional_run + 1 : 0;
    }
  }
  *seg = {begin, p, letter_or_number && !ill_formed, ascii};
  cur.at = p;
}

}  // namespace

namespace detail {
bool use_avx2_blocks(bool on) {
#if defined(__x86_64__) || defined(__i386__)
  const bool was = use_avx2;
  use_avx2 = on && kCpuHasAvx2;
  return was;
#else
  (void)on;
  return false;
#endif
}
}  // namespace detail

void WordSegmenter::first_block(SegmentCursor* cur) { refill(*cur); }

WordSegmenter::SlowSegment WordSegmenter::next_slow(SegmentCursor* c) {
  SegmentCursor& cur = *c;
  if (cur.at == cur.end || cur.at == nullptr) {
    cur.at = nullptr;  // and so it stays
    return {nullptr, 0};
  }
  WordSegment seg;
  if (cur.at != cur.block && __builtin_ctzll(cur.ahead) >= 62) {
    // The segment runs into the block's last two bytes: a block of its own.
    refill(cur);
    if (cur.take_known(&seg)) return {seg.end, kSlowFound | (seg.is_word ? kSlowWord : 0) | (seg.ascii ? kSlowAscii : 0)};
  }
  next_ascii(cur, &seg);
  // Bits 62 and 63 stop and are unknown: a block that no longer reaches
  // the cursor sends the next call here again, for a new one.
  const size_t moved = static_cast<size_t>(cur.at - cur.block);
  cur.ahead = moved < 62 ? cur.stops & (~uint64_t{0} << moved) : uint64_t{1} << 63;
  return {seg.end, kSlowFound | (seg.is_word ? kSlowWord : 0) | (seg.ascii ? kSlowAscii : 0)};
}

// ---- folding keys ----------------------------------------------------------------

unsigned KeyFolder::fold(const unsigned char* s, size_t n, unsigned char* out) {
  if (n > kMaxKey) {
    // Only the characters that end within the first 255 bytes.
    size_t within = 0;
    while (within < kMaxKey) {
      const unsigned len = decode_utf8(s + within, s + n).len;
      if (within + len > kMaxKey) break;
      within += len;
    }
    n = within;
  }
  // Text whose characters are all NFKC_QC=Yes starters, and fold into
  // such, is NFKC before and after folding: its key is the folding of each
  // character in turn.
  const unsigned char* p = s;
  const unsigned char* const end = s + n;
  unsigned len = 0;
  while (p < end) {
    const unsigned b = *p;
    if (b < 0x80) {
      if (len == kMaxKey) return len;
      out[len++] = static_cast<unsigned char>(b - 'A' < 26u ? b | 0x20 : b);
      p++;
      continue;
    }
    const Utf8Char c = decode_utf8(p, end);
    const unsigned flags = c.valid ? tables::norm_property(c.cp) >> 8 : 0;
    if (flags & kKeySelf) {
      if (len + c.len > kMaxKey) return len;
      std::memcpy(out + len, p, c.len);
      len += c.len;
    } else if (flags & kKeyFolded) {
      const uint32_t r = tables::kFoldings[tables::folding_index(c.cp)];
      const char32_t* f = tables::kSequences + (r >> 2);
      for (unsigned i = 0, k = r & 3; i < k; i++) {
        unsigned char bytes[4];
        const unsigned m = encode_utf8(f[i], bytes);
        if (len + m > kMaxKey) return len;
        std::memcpy(out + len, bytes, m);
        len += m;
      }
    } else {
      return fold_general(s, n, out);
    }
    p += c.len;
  }
  return len;
}

// NFKC(s) into first_, then the folding of each of its characters
// decomposed into second_, composed there, and written out up to 255 bytes.
unsigned KeyFolder::fold_general(const unsigned char* s, size_t n, unsigned char* out) {
  size_t first_len = 0;
  for (const unsigned char* p = s, *end = s + n; p < end;) {
    const Utf8Char c = decode_utf8(p, end);
    push_decomposed(c.valid ? c.cp : kReplacement, true, first_, first_len);
    p += c.len;
  }
  first_len = compose(first_, first_len);
  size_t second_len = 0;
  for (size_t i = 0; i < first_len; i++) {
    unsigned k;
    char32_t self;
    const char32_t* f = folding_of(first_[i], &k, &self);
    for (unsigned j = 0; j < k; j++) push_decomposed(f[j], true, second_, second_len);
  }
  second_len = compose(second_, second_len);
  unsigned len = 0;
  for (size_t i = 0; i < second_len; i++) {
    unsigned char bytes[4];
    const unsigned m = encode_utf8(second_[i], bytes);
    if (len + m > kMaxKey) break;
    std::memcpy(out + len, bytes, m);
    len += m;
  }
  return len;
}

// ---- whole strings ---------------------------------------------------------------

std::u32string nfd(std::u32string_view s) { return normalized(s, false, false); }
std::u32string nfc(std::u32string_view s) { return normalized(s, false, true); }
std::u32string nfkd(std::u32string_view s) { return normalized(s, true, false); }
std::u32string nfkc(std::u32string_view s) { return normalized(s, true, true); }

std::u32string case_fold(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t cp : s) {
    unsigned k;
    char32_t self;
    const char32_t* f = folding_of(cp, &k, &self);
    out.append(f, k);
  }
  return out;
}

std::u32string utf32_of(std::string_view utf8) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    const Utf8Char c = decode_utf8(p, end);
    out.push_back(c.valid ? c.cp : kReplacement);
    p += c.len;
  }
  return out;
}

std::string utf8_of(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) {
    unsigned char bytes[4];
    const unsigned m = encode_utf8(cp, bytes);
    out.append(reinterpret_cast<const char*>(bytes), m);
  }
  return out;
}

}  // namespace qv::unicode
