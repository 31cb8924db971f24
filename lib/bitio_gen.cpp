// Fatal messages, logarithms, code lengths and list bounds.
#include "lib/bitio_gen.h"

#include <cmath>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "lib/messages.h"

namespace qv {

namespace bitio_detail {
namespace {
// False off x86-64, or when the processor lacks the leaf; leading_zeros then uses countl_zero,
// with equal results.
bool detect_lzcnt() {
#if defined(__x86_64__)
  unsigned a, b, c, d;
  // LZCNT is reported as ABM, bit 5 of ECX in leaf 0x80000001.
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) return (c >> 5) & 1;
#endif
  return false;
}
}  // namespace
// Set during static initialization. Code that runs before that reads false and merely takes the
// slower path.
const bool cpu_has_lzcnt = detect_lzcnt();
}  // namespace bitio_detail

void bitio_cannot_encode(CodeName code, unsigned long val) {
  switch (code) {
    case CodeName::Unary: RawFatal("Error: Cannot unary encode %lu\n", val);
    case CodeName::Binary: RawFatal("Error: Cannot binary encode %lu\n", val);
    case CodeName::Gamma: RawFatal("Error: Cannot gamma encode %lu\n", val);
    case CodeName::Elias: RawFatal("Error: Cannot elias encode %lu\n", val);
    case CodeName::Bblock: break;
  }
  // Bblock leaves the switch to end here, so even a value outside the enum reaches a fatal call,
  // as [[noreturn]] demands.
  RawFatal("Error: Cannot bblock encode %lu\n", val);
}

void bitio_unexpected_eof(const char* file, int line) {
  RawFatal("Unexpected EOF in \"%s\" on line %d\n", file, line);
}

// The test is for negative b, which as unsigned would give 31; floorlog already returns -1 for 0.
int floorlog_2(int b) { return b <= 0 ? -1 : bitio_detail::floorlog(static_cast<std::uint32_t>(b)); }

// Without the test, b = 0 would wrap b - 1 round and give 32. For b = 5, b - 1 = 4 has 3
// significant bits.
int ceillog_2(int b) { return b <= 1 ? 0 : bitio_detail::ceillog(static_cast<std::uint32_t>(b)); }

namespace {

// The length of the code that `encode` puts on a writer.
template <typename Encode>
std::uint32_t code_length(Encode&& encode) {
  // Running the real encoder keeps lengths in step with what is written, and its fatal error for
  // an unencodable value applies here too.
  BitCounter counter;
  encode(counter);
  return static_cast<std::uint32_t>(counter.bits);
}

}  // namespace

std::uint32_t BIO_Unary_Length(std::uint32_t val) {
  return code_length([&](BitCounter& w) { unary_encode(w, val, nullptr); });
}

std::uint32_t BIO_Binary_Length(std::uint32_t val, std::uint32_t b) {
  // With b = 5, k = 3 and t = 3: values 1 to 3 take 2 bits, 4 and 5 take 3.
  return code_length([&](BitCounter& w) { binary_encode(w, val, b, nullptr); });
}

std::uint32_t BIO_Gamma_Length(std::uint32_t val) {
  return code_length([&](BitCounter& w) { gamma_encode(w, val, nullptr); });
}

std::uint32_t BIO_Delta_Length(std::uint32_t val) {
  return code_length([&](BitCounter& w) { delta_encode(w, val, nullptr); });
}

// A zero is refused in the gamma code's words, as the decoder does.
std::uint32_t BIO_Elias_Length(std::uint32_t val, std::uint32_t b, double s) {
  if (val == 0) bitio_cannot_encode(CodeName::Gamma, val);
  return code_length([&](BitCounter& w) { elias_encode(w, val, b, s, nullptr); });
}

std::uint32_t BIO_Bblock_Length(std::uint32_t val, std::uint32_t b) {
  return code_length([&](BitCounter& w) { bblock_encode(w, val, b, nullptr); });
}

int BIO_Bblock_Init(int N, int p) {
  // N = 1000, p = 100 gives 6.93 + 0.5, truncated to 7. p must not be 0.
  int b = static_cast<int>(0.6931471 * N / p + 0.5);
  return b == 0 ? 1 : b;
}

int BIO_Bblock_Init_W(int N, int p) {
  int quotient = (N - p) / p;
  // Quotient 0 is caught first, since floorlog_2 would return -1, an invalid shift. N = 1000, p =
  // 100 gives 9, hence 8.
  return quotient == 0 ? 1 : 1 << floorlog_2(quotient);
}

std::int64_t bblock_bound_bits(std::int64_t N, std::int64_t p, std::int64_t b) {
  int k = ceillog_2(static_cast<int>(b));
  // At worst every gap has a k-bit remainder, whose smallest value is 2^k - b + 1; what is left of
  // N buys one unary bit per b. N = 1000, p = 100, b = 8 gives 400 + 112 = 512.
  return p * (k + 1) + (N - p * ((std::int64_t{1} << k) - b + 1)) / b;
}

std::int64_t gamma_bound_bits(std::int64_t N, std::int64_t p) {
  // Equal values N / p are the worst case because the logarithm is concave; 1.0001 leaves a margin
  // for rounding. N = 800, p = 100 gives 700, 7 bits each.
  return static_cast<std::int64_t>(static_cast<double>(p) *
                                   (2 * (std::log(1.0001 * static_cast<double>(N) / p) /
                                         0.6931471805599453) +
                                    1));
}

int BIO_Bblock_Bound_b(int N, int p, int b) { return static_cast<int>(bblock_bound_bits(N, p, b)); }

// Holds for lists coded with the parameter of BIO_Bblock_Init_W, not that of BIO_Bblock_Init.
int BIO_Bblock_Bound(int N, int p) { return BIO_Bblock_Bound_b(N, p, BIO_Bblock_Init_W(N, p)); }

int BIO_Gamma_Bound(int N, int p) { return static_cast<int>(gamma_bound_bits(N, p)); }

}  // namespace qv
