// Integer codes over bit streams.
//
// Every code of the library (unary, binary, gamma, delta, Elias, bblock) is
// written once, below, as a template over a bit stream; the stream kinds
// (lib/bitio_m_mem.h memory bytes, lib/bitio_m_mems.h memory bits,
// lib/bitio_m_stdio.h file, lib/bitio_m_random.h random-access file) only
// provide the primitives of the concepts BitWriter and BitReader. Bits are
// most significant first within a byte; a number of n bits is sent most
// significant bit first; codes follow each other without alignment.
//
// A stream kind offers a writer and a reader "cursor": constructed over the
// caller's state record, it copies the state into locals (a 64-bit
// register and a pointer) and writes it back when it goes out of scope. A
// pass that codes many values keeps one cursor alive across them; the BIO_
// functions are one-line wrappers that make a cursor for one code.
//
// Writing a new code over the concept: a template taking `BitWriter auto& w`
// that emits with w.put_bits(value, n), and one taking `BitReader auto& r`
// that reads with r.get_bits(n) and r.skip_zeros(); add the bit count to the
// optional counter with add_bits(). It then runs on every stream kind with
// identical bits. A decoder may add a faster path for readers that offer
// more (BitPeekReader, BitWindowReader) under `if constexpr`, as the binary
// code does; the round-trip tests over every stream kind keep the paths
// equal. For example, "x - 1 in 4 bits":
//
//   void nibble_encode(BitWriter auto& w, uint32_t x, uint32_t* bits) {
//     w.put_bits(x - 1, 4);
//     add_bits(bits, 4);
//   }
//   uint32_t nibble_decode(BitReader auto& r, uint32_t* bits) {
//     add_bits(bits, 4);
//     return static_cast<uint32_t>(r.get_bits(4)) + 1;
//   }
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qv {

// ---- the concept ------------------------------------------------------------

// put_bits(v, n): appends the n low bits of v (higher bits ignored), most
//   significant first; 0 <= n <= 64.
template <typename W>
concept BitWriter = requires(W& w, std::uint64_t v, unsigned n) {
  { w.put_bits(v, n) };
};

// get_bits(n): removes the next n bits and returns them as an n-bit number;
//   0 <= n <= 57. Fatal "Unexpected EOF" when fewer remain (streams with an
//   end check).
// skip_zeros(): removes the zero bits before the next 1 bit and that 1 bit,
//   and returns the number of zeros. Fatal "Unexpected EOF" when the data
//   end first.
template <typename R>
concept BitReader = requires(R& r, unsigned n) {
  { r.get_bits(n) } -> std::same_as<std::uint64_t>;
  { r.skip_zeros() } -> std::same_as<std::uint64_t>;
};

// Readers that can look ahead (memory bytes and file), for table decoders:
// peek_bits(n): the next n bits as an n-bit number without removing them;
//   0 <= n <= 57; bits past the end of data read as 0 (never fatal).
// skip_bits(n): removes n bits, n <= 57; fatal "Unexpected EOF" when fewer
//   remain.
template <typename R>
concept BitPeekReader = BitReader<R> && requires(R& r, unsigned n) {
  { r.peek_bits(n) } -> std::same_as<std::uint64_t>;
  { r.skip_bits(n) };
};

// Readers whose register always holds many bits (the memory byte stream) may
// offer the register itself, for decoders that compare rather than extract:
// peek_window(n): the next bits left-aligned, the first n of them (n <= 57)
//   valid; the rest are the stream's following bits or 0.
template <typename R>
concept BitWindowReader = BitReader<R> && requires(R& r, unsigned n) {
  { r.peek_window(n) } -> std::same_as<std::uint64_t>;
  { r.skip_bits(n) };
};

// ---- fatal messages -----------------------------------------------------------

enum class CodeName { Unary, Binary, Gamma, Elias, Bblock };

// "Error: Cannot <code> encode <val>\n", then FatalExit(1).
[[noreturn, gnu::cold]] void bitio_cannot_encode(CodeName code, unsigned long val);
// "Unexpected EOF in \"<file>\" on line <line>\n", then FatalExit(1).
[[noreturn, gnu::cold]] void bitio_unexpected_eof(const char* file, int line);

// ---- end of data ---------------------------------------------------------------
//
// A reader with an end check takes what to do at the end of its data as a
// template parameter, so the check costs an inline call and no indirect one:
//   EndIsFatal     the library's "Unexpected EOF" naming the check's place;
//   a handler      any type with a [[noreturn]] at_end(file, line), which can
//                  name the caller's file and throw the caller's message;
//   EndReadsZeros  the data go on as 0 bits for reads (a zero run that
//                  reaches the end stops as if a 1 followed), for decoders
//                  that compare their position with an end of their own.

struct EndIsFatal {
  [[noreturn]] void at_end(const char* file, int line) const { bitio_unexpected_eof(file, line); }
};

struct EndReadsZeros {};

template <typename End>
inline constexpr bool reads_zeros_past_end = std::is_same_v<End, EndReadsZeros>;

// Raised by a reader at its end-of-data check, naming that check's place.
#define QV_BITIO_END(end) (end).at_end(__FILE_NAME__, __LINE__)

// ---- logarithms -----------------------------------------------------------------

// floor(log2 b); -1 for 0 (and for negative b).
int floorlog_2(int b);
// ceil(log2 b), the number of significant bits of b - 1; 0 for 1 (and below).
int ceillog_2(int b);

namespace bitio_detail {

// The 8 bytes at p as one word, the first byte most significant (no
// alignment needed), and the word stored back the same way.
inline std::uint64_t load_word_be(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}
inline void store_word_be(std::uint8_t* p, std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  std::memcpy(p, &w, 8);
}

// Index of the highest set bit of x; -1 for 0.
constexpr int floorlog(std::uint32_t x) { return std::bit_width(x) - 1; }
// Significant bits of b - 1; 0 for b = 1 (b >= 1).
constexpr int ceillog(std::uint32_t b) { return std::bit_width(std::uint32_t(b - 1)); }

extern const bool cpu_has_lzcnt;

// countl_zero (64 for 0). Where the build targets no particular processor the
// compiler can only use BSR, four times slower than LZCNT on current
// processors; LZCNT is then used when the processor has it.
inline unsigned leading_zeros(std::uint64_t w) {
#if defined(__x86_64__) && !defined(__LZCNT__)
  if (cpu_has_lzcnt) [[likely]] {
    std::uint64_t z;
    asm("lzcnt %1, %0" : "=r"(z) : "r"(w) : "cc");
    return static_cast<unsigned>(z);
  }
#endif
  return static_cast<unsigned>(std::countl_zero(w));
}

constexpr std::uint64_t low_mask(unsigned n) {
  return n >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
}

// An Elias bucket [lower, upper] and its number k (bucket 0 is [1, 1]).
struct EliasBucket {
  std::uint32_t lower = 1, upper = 1, k = 0;
  double p = 1.0;
};

// upper + b * p in double precision, truncated toward zero to signed 32 bits;
// a sum out of that range gives 0x80000000, as the hardware conversion does.
inline std::uint32_t elias_next_upper(std::uint32_t upper, std::uint32_t b, double p) {
  double sum = static_cast<double>(static_cast<std::int32_t>(upper)) + b * p;
  if (!(sum > -2147483649.0 && sum < 2147483648.0)) return 0x80000000u;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(sum));
}

// Moves to the next bucket; false when the upper bound would not grow (the
// parameters leave no bucket for larger values).
inline bool elias_next(EliasBucket& e, std::uint32_t b, double s) {
  e.p *= s;
  std::uint32_t next = elias_next_upper(e.upper, b, e.p);
  e.lower = e.upper + 1;
  e.k++;
  bool grew = next > e.upper;
  e.upper = next;
  return grew;
}

// The bucket holding x (x >= 1); fatal "elias" when there is none.
inline EliasBucket elias_bucket_of(std::uint32_t x, std::uint32_t b, double s) {
  EliasBucket e;
  while (e.upper < x)
    if (!elias_next(e, b, s)) bitio_cannot_encode(CodeName::Elias, x);
  return e;
}

}  // namespace bitio_detail

inline void add_bits(std::uint32_t* bits, std::uint64_t n) {
  if (bits) *bits += static_cast<std::uint32_t>(n);
}

// ---- the codes ----------------------------------------------------------------------
//
// The decoders are inlined wherever they are used: decoding a list is a
// loop of them, and a call per code would cost as much as the code.

// Unary: x - 1 zeros, then a 1.
template <BitWriter W>
inline void unary_encode(W& w, std::uint32_t x, std::uint32_t* bits) {
  if (x == 0) bitio_cannot_encode(CodeName::Unary, x);
  std::uint32_t zeros = x - 1;
  for (; zeros > 32; zeros -= 32) w.put_bits(0, 32);
  w.put_bits(1, zeros + 1);
  add_bits(bits, x);
}

template <BitReader R>
[[gnu::always_inline]] inline std::uint32_t unary_decode(R& r, std::uint32_t* bits) {
  std::uint64_t x = r.skip_zeros() + 1;
  add_bits(bits, x);
  return static_cast<std::uint32_t>(x);
}

// Minimal binary with bound b, 1 <= x <= b: with k = ceillog(b) and
// t = 2^k - b, the first t values take k - 1 bits, the others k.
// A BinaryBound holds these figures; a loop over one list makes it once.
struct BinaryBound {
  explicit BinaryBound(std::uint32_t bound)
      : b(bound), k(bitio_detail::ceillog(bound)), t((std::uint64_t(1) << k) - bound),
        short_limit(k >= 2 ? t << (65 - k) : 0) {}
  std::uint32_t b;
  unsigned k;
  std::uint64_t t;
  // A left-aligned register below this starts with a short code.
  std::uint64_t short_limit;
};

template <BitWriter W>
inline void binary_encode(W& w, std::uint32_t x, const BinaryBound& bb, std::uint32_t* bits) {
  if (x == 0) bitio_cannot_encode(CodeName::Binary, x);
  std::uint64_t v = x - 1;
  if (v < bb.t) {
    w.put_bits(v, bb.k - 1);
    add_bits(bits, bb.k - 1);
  } else {
    w.put_bits(v + bb.t, bb.k);
    add_bits(bits, bb.k);
  }
}

template <BitReader R>
[[gnu::always_inline]] inline std::uint32_t binary_decode(R& r, const BinaryBound& bb, std::uint32_t* bits) {
  if (bb.t == 0) {  // a power of two: every value takes k bits (none for 1)
    add_bits(bits, bb.k);
    return static_cast<std::uint32_t>(r.get_bits(bb.k) + 1);
  }
  if constexpr (BitWindowReader<R>) {
    // Whether the code is short is one comparison on the register, and
    // no branch on the data.
    std::uint64_t w = r.peek_window(bb.k);
    unsigned shorter = w < bb.short_limit;
    unsigned len = bb.k - shorter;
    r.skip_bits(len);
    add_bits(bits, len);
    std::uint64_t v = w >> 1 >> (63 - len);
    return static_cast<std::uint32_t>(v - (bb.t & (std::uint64_t(shorter) - 1)) + 1);
  }
  std::uint64_t v = r.get_bits(bb.k - 1);
  if (v >= bb.t) {
    v = 2 * v + r.get_bits(1) - bb.t;
    add_bits(bits, bb.k);
  } else {
    add_bits(bits, bb.k - 1);
  }
  return static_cast<std::uint32_t>(v + 1);
}

template <BitWriter W>
inline void binary_encode(W& w, std::uint32_t x, std::uint32_t b, std::uint32_t* bits) {
  binary_encode(w, x, BinaryBound(b), bits);
}

template <BitReader R>
[[gnu::always_inline]] inline std::uint32_t binary_decode(R& r, std::uint32_t b, std::uint32_t* bits) {
  return binary_decode(r, BinaryBound(b), bits);
}

// Gamma: n = floorlog(x) zeros, then the n + 1 bits of x; as one number of
// 2n + 1 bits that is x itself.
template <BitWriter W>
inline void gamma_encode(W& w, std::uint32_t x, std::uint32_t* bits) {
  if (x == 0) bitio_cannot_encode(CodeName::Gamma, x);
  unsigned len = 2 * bitio_detail::floorlog(x) + 1;
  w.put_bits(x, len);
  add_bits(bits, len);
}

// Decoders of data that may be damaged pass check_zeros(n), which may throw,
// the length n of the leading zero run before anything else is read; valid
// codes have at most 31 zeros.
template <BitReader R, typename CheckZeros>
[[gnu::always_inline]] inline std::uint32_t gamma_decode_checked(R& r, CheckZeros&& check_zeros, std::uint32_t* bits) {
  std::uint64_t zeros = r.skip_zeros();
  check_zeros(zeros);
  // The mask only keeps a run that the check let through from asking for
  // more bits than a read may take.
  unsigned n = static_cast<unsigned>(zeros) & 31;
  std::uint64_t x = (std::uint64_t(1) << n) | r.get_bits(n);
  add_bits(bits, 2 * n + 1);
  return static_cast<std::uint32_t>(x);
}

template <BitReader R>
[[gnu::always_inline]] inline std::uint32_t gamma_decode(R& r, std::uint32_t* bits) {
  return gamma_decode_checked(r, [](std::uint64_t) {}, bits);
}

// Delta: gamma(n + 1) with n = floorlog(x), then the n bits of x below its
// leading 1.
template <BitWriter W>
inline void delta_encode(W& w, std::uint32_t x, std::uint32_t* bits) {
  if (x == 0) bitio_cannot_encode(CodeName::Gamma, x);
  unsigned n = bitio_detail::floorlog(x);
  gamma_encode(w, n + 1, bits);
  w.put_bits(x, n);
  add_bits(bits, n);
}

template <BitReader R>
[[gnu::always_inline]] inline std::uint32_t delta_decode(R& r, std::uint32_t* bits) {
  unsigned n = (gamma_decode(r, bits) - 1) & 31;
  std::uint64_t x = (std::uint64_t(1) << n) | r.get_bits(n);
  add_bits(bits, n);
  return static_cast<std::uint32_t>(x);
}

// Elias with parameters b and s: unary(k + 1) for the bucket number k, then
// the offset in the bucket in minimal binary.
template <BitWriter W>
inline void elias_encode(W& w, std::uint32_t x, std::uint32_t b, double s, std::uint32_t* bits) {
  if (x == 0) bitio_cannot_encode(CodeName::Elias, x);
  bitio_detail::EliasBucket e = bitio_detail::elias_bucket_of(x, b, s);
  unary_encode(w, e.k + 1, bits);
  binary_encode(w, x - e.lower + 1, e.upper - e.lower + 1, bits);
}

template <BitReader R>
inline std::uint32_t elias_decode(R& r, std::uint32_t b, double s, std::uint32_t* bits) {
  std::uint32_t m = unary_decode(r, bits);
  bitio_detail::EliasBucket e;
  for (std::uint32_t i = 1; i < m; i++) bitio_detail::elias_next(e, b, s);
  std::uint32_t x = binary_decode(r, e.upper - e.lower + 1, bits) + e.lower - 1;
  if (x == 0) bitio_cannot_encode(CodeName::Gamma, x);
  return x;
}

// Bblock with parameter b: unary(q + 1), then binary(r + 1, b), for
// x - 1 = q b + r.
template <BitWriter W>
inline void bblock_encode(W& w, std::uint32_t x, const BinaryBound& bb, std::uint32_t* bits) {
  if (x == 0) bitio_cannot_encode(CodeName::Bblock, x);
  std::uint32_t q = (x - 1) / bb.b;
  unary_encode(w, q + 1, bits);
  binary_encode(w, x - q * bb.b, bb, bits);
}

// The value as a 64-bit sum q b + r + 1, check_quotient(q) (which may
// throw) having seen the quotient before the remainder is read: damaged data
// can neither wrap the sum round nor be read further than the check allows.
template <BitReader R, typename CheckQuotient>
[[gnu::always_inline]] inline std::uint64_t bblock_decode_checked(R& r, const BinaryBound& bb, CheckQuotient&& check_quotient,
                                           std::uint32_t* bits) {
  std::uint64_t q = r.skip_zeros();
  add_bits(bits, q + 1);
  check_quotient(q);
  return q * bb.b + binary_decode(r, bb, bits);
}

template <BitReader R>
[[gnu::always_inline]] inline std::uint32_t bblock_decode(R& r, const BinaryBound& bb, std::uint32_t* bits) {
  return static_cast<std::uint32_t>(bblock_decode_checked(r, bb, [](std::uint64_t) {}, bits));
}

template <BitWriter W>
inline void bblock_encode(W& w, std::uint32_t x, std::uint32_t b, std::uint32_t* bits) {
  bblock_encode(w, x, BinaryBound(b), bits);
}

template <BitReader R>
[[gnu::always_inline]] inline std::uint32_t bblock_decode(R& r, std::uint32_t b, std::uint32_t* bits) {
  return bblock_decode(r, BinaryBound(b), bits);
}

// ---- bits in a byte array (memory bit stream, random-access block) ------------------

namespace bitio_detail {

// Writes the n low bits of v at bit position pos of base, n <= 64; the bits
// around them keep their values.
inline void store_bits_at(std::uint8_t* base, std::uint64_t pos, std::uint64_t v, unsigned n) {
  std::uint8_t* p = base + (pos >> 3);
  unsigned offset = static_cast<unsigned>(pos & 7);
  while (n > 0) {
    unsigned room = 8 - offset;
    unsigned take = n < room ? n : room;
    n -= take;
    unsigned shift = room - take;
    unsigned mask = ((1u << take) - 1) << shift;
    unsigned piece = static_cast<unsigned>((v >> n) << shift) & mask;
    *p = static_cast<std::uint8_t>((*p & ~mask) | piece);
    p++;
    offset = 0;
  }
}

// The n bits at bit position pos of base as an n-bit number, n <= 57.
inline std::uint64_t load_bits_at(const std::uint8_t* base, std::uint64_t pos, unsigned n) {
  if (n == 0) return 0;
  const std::uint8_t* p = base + (pos >> 3);
  unsigned offset = static_cast<unsigned>(pos & 7);
  unsigned have = 8 - offset;
  std::uint64_t v = *p++ & ((1u << have) - 1);
  while (have < n) {
    v = (v << 8) | *p++;
    have += 8;
  }
  return v >> (have - n);
}

// Position of the first 1 bit at or after pos and before limit; limit when
// there is none.
inline std::uint64_t find_one_at(const std::uint8_t* base, std::uint64_t pos, std::uint64_t limit) {
  while (pos < limit) {
    unsigned offset = static_cast<unsigned>(pos & 7);
    std::uint8_t byte = static_cast<std::uint8_t>(base[pos >> 3] << offset);
    if (byte != 0) {
      std::uint64_t at = pos + std::countl_zero(byte);
      return at < limit ? at : limit;
    }
    pos += 8 - offset;
  }
  return limit;
}

}  // namespace bitio_detail

// ---- code lengths and list bounds ---------------------------------------------------

// A writer that keeps only the number of bits put: a code's length is its
// encoder run over one.
struct BitCounter {
  std::uint64_t bits = 0;
  void put_bits(std::uint64_t, unsigned n) { bits += n; }
};

// Bits at most taken by p bblock-coded gaps (parameter b) summing to N, and
// by p gamma-coded values summing to N, in 64 bits: the BIO_ forms below
// are these as int, where the values fit one.
std::int64_t bblock_bound_bits(std::int64_t N, std::int64_t p, std::int64_t b);
std::int64_t gamma_bound_bits(std::int64_t N, std::int64_t p);

std::uint32_t BIO_Unary_Length(std::uint32_t val);
std::uint32_t BIO_Binary_Length(std::uint32_t val, std::uint32_t b);
std::uint32_t BIO_Gamma_Length(std::uint32_t val);
std::uint32_t BIO_Delta_Length(std::uint32_t val);
std::uint32_t BIO_Elias_Length(std::uint32_t val, std::uint32_t b, double s);
std::uint32_t BIO_Bblock_Length(std::uint32_t val, std::uint32_t b);

// Bblock parameter for p gaps over a range N: 0.69 N / p rounded, at least 1.
int BIO_Bblock_Init(int N, int p);
// Power-of-two bblock parameter 2^floorlog((N - p) / p), at least 1.
int BIO_Bblock_Init_W(int N, int p);
// Bits at most taken by p bblock-coded gaps summing to N.
int BIO_Bblock_Bound_b(int N, int p, int b);
int BIO_Bblock_Bound(int N, int p);
// Bits at most taken by p gamma-coded gaps summing to N.
int BIO_Gamma_Bound(int N, int p);

}  // namespace qv
