// Integer codes on the memory byte, memory bit, file and random-access
// streams: the code tables, lengths and bounds, round trips with identical
// bytes on every stream kind, seeks, and the fatal messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/bitio_gen.h"
#include "lib/bitio_m_mem.h"
#include "lib/bitio_m_mems.h"
#include "lib/bitio_m_random.h"
#include "lib/bitio_m_stdio.h"
#include "lib/messages.h"

using namespace qv;

namespace {

// Drives four bit-stream families through one shared list of operations, so that a single test
// body can compare them. An Op carries a code, its value and its parameters; length_of predicts
// its size, and the generated enc and dec functions route it to the matching BIO_ call. all_kinds
// wraps those functions into write and read pairs that open a stream, run a list of ops and hand
// back bytes or values, while encoded and decoded do the same for one op in memory, with the bits
// shown as text. Fatal errors arrive as FatalExit exceptions, which expect_fatal catches while it
// captures stderr.
enum class Code { Unary, Binary, Gamma, Delta, Elias, Bblock };

// One code to write or read back. The decode side uses the code and its parameters but ignores x,
// which then serves as the expected answer. b matters to Binary, Elias and Bblock, and s to Elias
// alone.
struct Op {
  Code code;
  uint32_t x;
  uint32_t b = 1;
  double s = 2.0;
};

// Gives the predicted size in bits. Buffer sizes, seek positions and the expected bit counters are
// built on it, so a wrong length shows up as a mismatch with what the encoders count.
uint32_t length_of(const Op& o) {
  switch (o.code) {
    case Code::Unary: return BIO_Unary_Length(o.x);
    case Code::Binary: return BIO_Binary_Length(o.x, o.b);
    case Code::Gamma: return BIO_Gamma_Length(o.x);
    case Code::Delta: return BIO_Delta_Length(o.x);
    case Code::Elias: return BIO_Elias_Length(o.x, o.b, o.s);
    case Code::Bblock: return BIO_Bblock_Length(o.x, o.b);
  }
  // Not reached for the six enumerators; it keeps a value-returning function from running off its
  // end.
  return 0;
}

// Defines Kind_enc and Kind_dec for one stream family by pasting Kind into the BIO_ names, so a
// new code needs a case in both switches here and one in length_of. bits is a running counter that
// the calls add to, and callers may pass nullptr when they don't need it.
#define CODEC_FOR(Kind, State)                                                         \
  void Kind##_enc(const Op& o, State* s, uint32_t* bits) {                             \
    switch (o.code) {                                                                  \
      case Code::Unary: return BIO_##Kind##_Unary_Encode(o.x, s, bits);                \
      case Code::Binary: return BIO_##Kind##_Binary_Encode(o.x, o.b, s, bits);         \
      case Code::Gamma: return BIO_##Kind##_Gamma_Encode(o.x, s, bits);                \
      case Code::Delta: return BIO_##Kind##_Delta_Encode(o.x, s, bits);                \
      case Code::Elias: return BIO_##Kind##_Elias_Encode(o.x, o.b, o.s, s, bits);      \
      case Code::Bblock: return BIO_##Kind##_Bblock_Encode(o.x, o.b, s, bits);         \
    }                                                                                  \
  }                                                                                    \
  uint32_t Kind##_dec(const Op& o, State* s, uint32_t* bits) {                         \
    switch (o.code) {                                                                  \
      case Code::Unary: return BIO_##Kind##_Unary_Decode(s, bits);                     \
      case Code::Binary: return BIO_##Kind##_Binary_Decode(o.b, s, bits);              \
      case Code::Gamma: return BIO_##Kind##_Gamma_Decode(s, bits);                     \
      case Code::Delta: return BIO_##Kind##_Delta_Decode(s, bits);                     \
      case Code::Elias: return BIO_##Kind##_Elias_Decode(o.b, o.s, s, bits);           \
      case Code::Bblock: return BIO_##Kind##_Bblock_Decode(o.b, s, bits);              \
    }                                                                                  \
    return 0;                                                                          \
  }

CODEC_FOR(Mem, mem_bitio_state)
CODEC_FOR(Mems, mems_bitio_state)
CODEC_FOR(Stdio, stdio_bitio_state)
CODEC_FOR(Random, random_bitio_state)

using Bytes = std::vector<uint8_t>;

// Reads from the start whatever the position was, and leaves the file at its end. The rewind also
// pushes out buffered writes, which C requires before a stream switches from writing to reading.
Bytes file_bytes(FILE* f) {
  Bytes out;
  std::rewind(f);
  // c is an int so that a 0xFF byte stays distinct from EOF.
  for (int c; (c = std::getc(f)) != EOF;) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// The caller owns the returned file and must close it. It comes back positioned at its first byte,
// ready for a decoder.
FILE* file_with(const Bytes& bytes) {
  FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

// One stream kind: writes the codes and returns the bytes (the bits of the
// last byte past the codes are 0), and reads them back.
struct Kind {
  const char* name;
  // Adds the number of bits written to *bits, which must be initialised by the caller; nullptr is
  // accepted.
  std::function<Bytes(const std::vector<Op>&, uint32_t* bits)> write;
  // Takes the same ops as write, because the streams hold no markers: the reader must already know
  // the code and parameters of each item in order.
  std::function<std::vector<uint32_t>(const Bytes&, const std::vector<Op>&, uint32_t* bits)> read;
};

size_t total_bits(const std::vector<Op>& ops) {
  size_t n = 0;
  for (const Op& o : ops) n += length_of(o);
  return n;
}

// Builds a random-access kind for blocks of len bytes. The name is kept as a bare pointer, so it
// must outlive the Kind; the callers pass string literals.
Kind random_kind(const char* name, uint32_t len) {
  return {name,
          [len](const std::vector<Op>& ops, uint32_t* bits) {
            FILE* f = std::tmpfile();
            random_bitio_state s;
            BIO_Random_Start(f, len, &s);
            for (const Op& o : ops) Random_enc(o, &s, bits);
            // Done must come before the file is read, since the last block may still be in memory
            // only.
            BIO_Random_Done(&s);
            Bytes out = file_bytes(f);
            std::fclose(f);
            // Rounds up to whole bytes: 19 bits need (19 + 7) / 8 = 3.
            size_t used = (total_bits(ops) + 7) / 8;
            // The stream writes whole blocks, so the file may run past the codes. That tail has to
            // be zero, and it is cut off below to make the bytes comparable with the other kinds.
            EXPECT_EQ(out.size() % len, 0u);
            EXPECT_GE(out.size(), used);
            for (size_t i = used; i < out.size(); i++) EXPECT_EQ(out[i], 0) << "byte " << i;
            out.resize(used);
            return out;
          },
          [len](const Bytes& bytes, const std::vector<Op>& ops, uint32_t* bits) {
            FILE* f = file_with(bytes);
            random_bitio_state s;
            // The bytes were trimmed to the codes, so the last block is usually short here; Start
            // and later loads must cope with that.
            BIO_Random_Start(f, len, &s);
            std::vector<uint32_t> out;
            for (const Op& o : ops) out.push_back(Random_dec(o, &s, bits));
            BIO_Random_Done(&s);
            std::fclose(f);
            return out;
          }};
}

// Mem comes first on purpose: the round-trip test takes its reference bytes from the first entry,
// and two later tests pick all_kinds()[0] as their encoder.
std::vector<Kind> all_kinds() {
  return {
      {"Mem",
       [](const std::vector<Op>& ops, uint32_t* bits) {
         // The 0xEE filler makes a byte that was never written visible. One spare byte lies past
         // the codes and is dropped by the resize below.
         Bytes buf((total_bits(ops) + 7) / 8 + 1, 0xEE);
         mem_bitio_state s;
         BIO_Mem_Encode_Start(buf.data(), static_cast<int32_t>(buf.size()), &s);
         for (const Op& o : ops) Mem_enc(o, &s, bits);
         // Writes out a partly filled last byte, padded with zeros; without it up to seven bits
         // would be missing.
         BIO_Mem_Encode_Done(&s);
         buf.resize((total_bits(ops) + 7) / 8);
         return buf;
       },
       [](const Bytes& bytes, const std::vector<Op>& ops, uint32_t* bits) {
         Bytes copy = bytes;
         mem_bitio_state s;
         BIO_Mem_Decode_Start(copy.data(), static_cast<int32_t>(copy.size()), &s);
         std::vector<uint32_t> out;
         for (const Op& o : ops) out.push_back(Mem_dec(o, &s, bits));
         return out;
       }},
      {"Mems",
       [](const std::vector<Op>& ops, uint32_t* bits) {
         // Bits are written in place: the garbage under them must not show.
         size_t n = total_bits(ops);
         Bytes buf((n + 7) / 8, 0xB5);
         mems_bitio_state s;
         BIO_Mems_Encode_Start(buf.data(), 0, &s);
         for (const Op& o : ops) Mems_enc(o, &s, bits);
         BIO_Mems_Encode_Done(&s);
         // pos is an absolute bit position, so starting from 0 it must end at the total length.
         EXPECT_EQ(s.pos, n);
         // Bits after the last code still hold the 0xB5 garbage, because this stream leaves them
         // alone. With n % 8 = 3 the mask is 0xE0, which keeps the top three bits. When n is a
         // multiple of 8 there is nothing to clear, and the mask would wrongly come out as 0.
         if (n % 8) buf.back() &= static_cast<uint8_t>(0xFF << (8 - n % 8));
         return buf;
       },
       [](const Bytes& bytes, const std::vector<Op>& ops, uint32_t* bits) {
         Bytes copy = bytes;
         mems_bitio_state s;
         BIO_Mems_Decode_Start(copy.data(), 0, &s);
         std::vector<uint32_t> out;
         for (const Op& o : ops) out.push_back(Mems_dec(o, &s, bits));
         return out;
       }},
      {"Stdio",
       [](const std::vector<Op>& ops, uint32_t* bits) {
         FILE* f = std::tmpfile();
         stdio_bitio_state s;
         BIO_Stdio_Encode_Start(f, &s);
         for (const Op& o : ops) Stdio_enc(o, &s, bits);
         // Adds the partial last byte but leaves the file open, so it can still be read back and
         // closed here.
         BIO_Stdio_Encode_Done(&s);
         Bytes out = file_bytes(f);
         std::fclose(f);
         return out;
       },
       [](const Bytes& bytes, const std::vector<Op>& ops, uint32_t* bits) {
         FILE* f = file_with(bytes);
         stdio_bitio_state s;
         BIO_Stdio_Decode_Start(f, &s);
         std::vector<uint32_t> out;
         for (const Op& o : ops) out.push_back(Stdio_dec(o, &s, bits));
         std::fclose(f);
         return out;
       }},
      random_kind("Random8192", 8192),
      // Four-byte blocks: most codes cross a block boundary.
      random_kind("Random4", 4),
      random_kind("Random1", 1),
  };
}

// The first n bits of the bytes as '0'/'1'.
std::string bit_string(const Bytes& bytes, size_t n) {
  std::string out;
  // Bits run from the most significant end of each byte: bit 9 is in byte 1, shifted down by 6.
  for (size_t i = 0; i < n; i++) out += (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return out;
}

// Encodes one op alone and returns its bits as text, checking on the way that the encoder's count
// agrees with the length function.
std::string encoded(const Op& o) {
  // Leaves at least one byte even for an empty code, such as Binary with b = 1.
  Bytes buf(length_of(o) / 8 + 1, 0);
  mem_bitio_state s;
  BIO_Mem_Encode_Start(buf.data(), static_cast<int32_t>(buf.size()), &s);
  uint32_t bits = 0;
  Mem_enc(o, &s, &bits);
  BIO_Mem_Encode_Done(&s);
  EXPECT_EQ(bits, length_of(o));
  return bit_string(buf, bits);
}

// Reverse of encoded: packs the text into bytes and decodes one value. The count check proves that
// the decoder used the whole text and no padding. o.x plays no part, so callers compare the result
// themselves.
uint32_t decoded(const Op& o, const std::string& bit_text) {
  Bytes buf((bit_text.size() + 7) / 8, 0);
  for (size_t i = 0; i < bit_text.size(); i++)
    if (bit_text[i] == '1') buf[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  mem_bitio_state s;
  BIO_Mem_Decode_Start(buf.data(), static_cast<int32_t>(buf.size()), &s);
  uint32_t bits = 0;
  uint32_t x = Mem_dec(o, &s, &bits);
  EXPECT_EQ(bits, bit_text.size());
  return x;
}

// Whether text matches pattern, where '#' stands for a decimal number and
// '*' for any text.
bool matches(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  // Tries '*' as empty first, then lets it swallow one character and tries again, which backtracks
  // over every possible split.
  if (*pattern == '*') return matches(pattern + 1, text) || (*text && matches(pattern, text + 1));
  if (*pattern == '#') {
    // '#' needs at least one digit and takes the whole run, so a pattern with a digit right after
    // '#' can't match. The cast is needed because isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    while (std::isdigit(static_cast<unsigned char>(*text))) text++;
    return matches(pattern + 1, text);
  }
  return *pattern == *text && matches(pattern + 1, text + 1);
}

// Runs f, expecting a FatalExit whose printed text matches the pattern.
void expect_fatal(const std::function<void()>& f, const std::string& pattern) {
  // Capturing can't be nested, so f must not capture stderr itself, and the capture has to be
  // ended below before the next call.
  testing::internal::CaptureStderr();
  bool thrown = false;
  try {
    f();
  } catch (const FatalExit& e) {
    thrown = true;
    // A FatalExit must carry exit status 1. Other exception types are not caught and fail the test
    // by themselves.
    EXPECT_EQ(e.status, 1);
  }
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(thrown) << pattern;
  EXPECT_TRUE(matches(pattern.c_str(), printed.c_str())) << printed;
}

}  // namespace

// Checks literal bit strings in both directions. For x = 8: gamma is three zeros and then 1000;
// delta is gamma(4) = 00100 followed by the low bits 000; bblock with b = 3 has quotient 7 / 3 =
// 2, giving 001, and remainder 1, giving 10.
TEST(BitioCodes, WorkedExampleTable) {
  struct Row {
    uint32_t x;
    const char *unary, *gamma, *delta, *bblock3, *elias22;
  } rows[] = {
      {1, "1", "1", "1", "10", "1"},
      {2, "01", "010", "0100", "110", "0100"},
      {3, "001", "011", "0101", "111", "0101"},
      {4, "0001", "00100", "01100", "010", "0110"},
      {5, "00001", "00101", "01101", "0110", "0111"},
      {6, "000001", "00110", "01110", "0111", "001000"},
      {8, "00000001", "0001000", "00100000", "00110", "001010"},
  };
  for (const Row& r : rows) {
    // Fields left out of an Op keep their defaults, b = 1 and s = 2.0, which Unary, Gamma and
    // Delta ignore.
    const std::pair<Op, const char*> cases[] = {
        {{Code::Unary, r.x}, r.unary},
        {{Code::Gamma, r.x}, r.gamma},
        {{Code::Delta, r.x}, r.delta},
        {{Code::Bblock, r.x, 3}, r.bblock3},
        {{Code::Elias, r.x, 2, 2.0}, r.elias22},
    };
    for (const auto& [op, bits] : cases) {
      SCOPED_TRACE("x=" + std::to_string(r.x) + " code=" + std::to_string(int(op.code)));
      EXPECT_EQ(encoded(op), bits);
      EXPECT_EQ(decoded(op, bits), r.x);
    }
  }
}

// A bound b that isn't a power of two gets codes of two lengths. For b = 5, three bits offer 8
// patterns, so 8 - 5 = 3 values take a 2-bit code and the other two take 3 bits. With b = 1 there
// is nothing to tell apart and the code is empty.
TEST(BitioCodes, MinimalBinary) {
  struct Row {
    uint32_t b;
    std::vector<std::string> codes;
  } rows[] = {
      {1, {""}},
      {2, {"0", "1"}},
      {4, {"00", "01", "10", "11"}},
      {5, {"00", "01", "10", "110", "111"}},
      {6, {"00", "01", "100", "101", "110", "111"}},
  };
  for (const Row& r : rows)
    for (uint32_t x = 1; x <= r.b; x++) {
      SCOPED_TRACE("b=" + std::to_string(r.b) + " x=" + std::to_string(x));
      // Coded values start at 1, table indexes at 0.
      EXPECT_EQ(encoded({Code::Binary, x, r.b}), r.codes[x - 1]);
      EXPECT_EQ(decoded({Code::Binary, x, r.b}, r.codes[x - 1]), x);
    }
  // The largest bound: 31 bits each, no short codes.
  EXPECT_EQ(encoded({Code::Binary, 0x80000000u, 0x80000000u}), std::string(31, '1'));
  EXPECT_EQ(encoded({Code::Binary, 1, 0x80000000u}), std::string(31, '0'));
}

TEST(BitioCodes, EliasBuckets) {
  // A bucket is the run of values whose codes share one unary prefix.
  std::vector<std::pair<uint32_t, uint32_t>> buckets;
  for (uint32_t x = 1; x <= 125; x++) {
    std::string code = encoded({Code::Elias, x, 2, 2.0});
    // The unary prefix ends at the first 1, so the number of zeros before it is the bucket index.
    size_t k = code.find('1');
    if (k == buckets.size()) buckets.push_back({x, x});
    // Holds only if buckets appear in order without gaps: a value that skipped ahead or fell back
    // to an earlier prefix stops the test here.
    ASSERT_EQ(k + 1, buckets.size()) << x;
    buckets.back().second = x;
    EXPECT_EQ(decoded({Code::Elias, x, 2, 2.0}, code), x);
  }
  // The sizes are 1, 4, 8, 16, 32 and 64, so after the first bucket each is s = 2 times the one
  // before.
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 1}, {2, 5}, {6, 13}, {14, 29}, {30, 61}, {62, 125}};
  EXPECT_EQ(buckets, expected);
}

TEST(BitioCodes, SpecialParametersMatchOtherCodes) {
  // Takes each value up to 100, then steps by 37 to keep the run short.
  for (uint32_t x = 1; x <= 3000; x += (x < 100 ? 1 : 37)) {
    // With b = 1 the remainder needs no bits, which leaves the unary quotient alone.
    EXPECT_EQ(encoded({Code::Bblock, x, 1}), encoded({Code::Unary, x})) << x;
    // With b = 1 and s = 2 the buckets hold 1, 2, 4, 8 and so on values, the same split by powers
    // of two that gamma uses.
    EXPECT_EQ(encoded({Code::Elias, x, 1, 2.0}), encoded({Code::Gamma, x})) << x;
  }
  EXPECT_EQ(encoded({Code::Delta, 1}), "1");
  // Decodes from an empty buffer: a bound of 1 must return its one value without touching the
  // data.
  EXPECT_EQ(decoded({Code::Binary, 1, 1}, ""), 1u);
}

// Values from 2^31 up, and bounds above 2^31, are coded the same way.
TEST(BitioCodes, WholeThirtyTwoBitRange) {
  // The cases sit where signed or 32-bit arithmetic would overflow. For the Bblock entry the
  // quotient is 0xFFFFFFFE / 0x40000000 = 3, so the code is 0001 and then 30 bits. Binary 1 under
  // 0xC0000000 takes a short code of 31 bits.
  const Op ops[] = {
      {Code::Gamma, 0x80000000u}, {Code::Gamma, 0xFFFFFFFFu},          {Code::Delta, 0x80000000u},
      {Code::Delta, 0xFFFFFFFFu}, {Code::Binary, 0xFFFFFFFFu, 0xFFFFFFFFu}, {Code::Binary, 1, 0xC0000000u},
      {Code::Bblock, 0xFFFFFFFFu, 0x40000000u},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(std::to_string(int(op.code)) + " " + std::to_string(op.x));
    std::string bits = encoded(op);
    EXPECT_EQ(decoded(op, bits), op.x);
  }
  EXPECT_EQ(encoded({Code::Gamma, 0xFFFFFFFFu}), std::string(31, '0') + std::string(32, '1'));
}

TEST(BitioCodes, GammaOneToFiveBytes) {
  // Distinct filler bytes show which ones were written. The codes 1, 010, 011, 00100 and 00101
  // make 17 bits, packed as A6 42 and a single 1 padded to 80; the fourth byte must keep its 0x44.
  uint8_t buf[4] = {0x11, 0x22, 0x33, 0x44};
  mem_bitio_state s;
  BIO_Mem_Encode_Start(buf, 4, &s);
  uint32_t bits = 0;
  for (uint32_t x = 1; x <= 5; x++) BIO_Mem_Gamma_Encode(x, &s, &bits);
  BIO_Mem_Encode_Done(&s);
  EXPECT_EQ(bits, 17u);
  EXPECT_EQ(buf[0], 0xA6);
  EXPECT_EQ(buf[1], 0x42);
  EXPECT_EQ(buf[2], 0x80);
  EXPECT_EQ(buf[3], 0x44);

  uint8_t one = 0x5A;
  BIO_Mem_Encode_Start(&one, 1, &s);
  BIO_Mem_Gamma_Encode(1, &s, nullptr);
  BIO_Mem_Encode_Done(&s);
  EXPECT_EQ(one, 0x80);
}

TEST(BitioCodes, DoneWritesOnlyAPartialByteAndKeepsTheState) {
  // Lengths on both sides of a byte boundary. At 8 and 16 bits Done has nothing left to write; at
  // 7 and 9 it must add one padded byte.
  for (uint32_t nbits : {7u, 8u, 9u, 16u}) {
    SCOPED_TRACE(nbits);
    uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    mem_bitio_state s;
    BIO_Mem_Encode_Start(buf, 4, &s);
    BIO_Mem_Unary_Encode(nbits, &s, nullptr);  // nbits - 1 zeros, a one
    // A copy from just before Done, so that the comparisons below catch any field that Done
    // changes.
    mem_bitio_state before = s;
    BIO_Mem_Encode_Done(&s);
    EXPECT_EQ(before.Pos, s.Pos);
    EXPECT_EQ(before.Remaining, s.Remaining);
    EXPECT_EQ(before.Buff, s.Buff);
    EXPECT_EQ(before.Btg, s.Btg);
    size_t written = (nbits + 7) / 8;
    EXPECT_EQ(buf[written], 0xEE);
    // The single 1 is the last bit written: for 7 bits it is 0x80 >> 6 = 0x02, for 9 bits it opens
    // the second byte as 0x80, and for whole bytes it is the lowest bit.
    EXPECT_EQ(buf[written - 1], nbits % 8 ? 0x80 >> (nbits % 8 - 1) : 0x01);

    FILE* f = std::tmpfile();
    stdio_bitio_state fs;
    BIO_Stdio_Encode_Start(f, &fs);
    BIO_Stdio_Unary_Encode(nbits, &fs, nullptr);
    BIO_Stdio_Encode_Done(&fs);
    EXPECT_EQ(file_bytes(f), Bytes(buf, buf + written));
    std::fclose(f);
  }
}

TEST(BitioCodes, MemCapacityDropsExcessBytesButCountsBits) {
  // The third byte lies outside the stated capacity of two and guards against overruns.
  uint8_t buf[3] = {0, 0, 0x77};
  mem_bitio_state s;
  BIO_Mem_Encode_Start(buf, 2, &s);
  uint32_t bits = 0;
  for (int i = 0; i < 5; i++) BIO_Mem_Gamma_Encode(1000, &s, &bits);
  BIO_Mem_Encode_Done(&s);
  // Each gamma(1000) takes 19 bits, so 95 are counted although only 16 fit. Callers can thus learn
  // the needed size from a buffer that is too small.
  EXPECT_EQ(bits, 5 * 19u);
  EXPECT_EQ(buf[2], 0x77);
  EXPECT_EQ(s.Remaining, 0);
}

TEST(BitioCodes, LeadingZerosMatchTheStandard) {
  // Includes 0, for which std::countl_zero gives 64; a bare hardware or builtin count may leave
  // that case undefined.
  for (uint64_t w : {0ull, 1ull, 2ull, 0x80ull, 0xFFFFull, 0x0123456789ABCDEFull, 0x8000000000000000ull,
                     0x7FFFFFFFFFFFFFFFull, ~0ull})
    EXPECT_EQ(bitio_detail::leading_zeros(w), static_cast<unsigned>(std::countl_zero(w))) << w;
}

TEST(BitioCodes, LogarithmsAndBounds) {
  struct {
    int b, floor, ceil;
  } logs[] = {{0, -1, 0}, {1, 0, 0}, {2, 1, 1}, {3, 1, 2}, {4, 2, 2}, {5, 2, 3}, {8, 3, 3}, {9, 3, 4},
              {0x40000000, 30, 30}, {0x7FFFFFFF, 30, 31}};
  for (auto& l : logs) {
    EXPECT_EQ(floorlog_2(l.b), l.floor) << l.b;
    EXPECT_EQ(ceillog_2(l.b), l.ceil) << l.b;
  }
  struct {
    const char* name;
    int got, want;
  } bounds[] = {
      {"Init(1000,10)", BIO_Bblock_Init(1000, 10), 69},
      {"Init(1000,100)", BIO_Bblock_Init(1000, 100), 7},
      {"Init(100,1000)", BIO_Bblock_Init(100, 1000), 1},
      {"Init(1,1000000)", BIO_Bblock_Init(1, 1000000), 1},
      {"Init_W(1000,10)", BIO_Bblock_Init_W(1000, 10), 64},
      {"Init_W(10,10)", BIO_Bblock_Init_W(10, 10), 1},
      {"Bound(1000,10)", BIO_Bblock_Bound(1000, 10), 85},
      {"Bound_b(1000,10,64)", BIO_Bblock_Bound_b(1000, 10, 64), 85},
      {"Gamma_Bound(1000,10)", BIO_Gamma_Bound(1000, 10), 142},
  };
  for (auto& b : bounds) EXPECT_EQ(b.got, b.want) << b.name;
}

TEST(BitioCodes, BoundsHoldForActualGaps) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; trial++) {
    int N = 1 + static_cast<int>(rng() % 100000);
    int p = 1 + static_cast<int>(rng() % std::min(N, 2000));
    // p distinct positions in 1..N, coded as gaps.
    std::vector<int> pos(p);
    for (int& v : pos) v = 1 + static_cast<int>(rng() % N);
    std::sort(pos.begin(), pos.end());
    // Repeated positions would give a gap of 0, which the length functions refuse with a fatal
    // error.
    pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
    int count = static_cast<int>(pos.size());
    // The bound is checked against this choice of b; the table above shows Bound(1000,10) equal to
    // Bound_b with 64, the value Init_W returns.
    int b = BIO_Bblock_Init_W(N, count);
    uint64_t bblock = 0, gamma = 0;
    // The increment stores pos[i] in prev before i moves on. Positions 3 and 7 give the gaps 3 and
    // 4.
    for (int i = 0, prev = 0; i < count; prev = pos[i++]) {
      bblock += BIO_Bblock_Length(pos[i] - prev, b);
      gamma += BIO_Gamma_Length(pos[i] - prev);
    }
    EXPECT_LE(bblock, static_cast<uint64_t>(BIO_Bblock_Bound(N, count))) << N << " " << count;
    EXPECT_LE(gamma, static_cast<uint64_t>(BIO_Gamma_Bound(N, count))) << N << " " << count;
  }
}

namespace {

// A random list of codes with parameters inside their bounds.
std::vector<Op> random_ops(std::mt19937& rng, size_t count) {
  // Picks the bit length first and then a value of that length, so small and large values are
  // equally likely. Length 3 gives lo = 4 and a result from 4 to 7.
  auto magnitude = [&](unsigned max_bits) {
    unsigned nbits = 1 + rng() % max_bits;
    uint32_t lo = uint32_t(1) << (nbits - 1);
    return lo + static_cast<uint32_t>(rng() % lo);
  };
  std::vector<Op> ops;
  for (size_t i = 0; i < count; i++) {
    switch (rng() % 6) {
      // About one in twenty draws may reach 3000, for zero runs that span many bytes and blocks.
      case 0: ops.push_back({Code::Unary, 1 + static_cast<uint32_t>(rng() % (rng() % 20 ? 40 : 3000))}); break;
      case 1: {
        uint32_t b = rng() % 10 ? magnitude(31) : 0x80000000u;
        ops.push_back({Code::Binary, 1 + static_cast<uint32_t>(rng() % b), b});
        break;
      }
      case 2: ops.push_back({Code::Gamma, rng() % 50 ? magnitude(31) : 0x7FFFFFFFu}); break;
      case 3: ops.push_back({Code::Delta, rng() % 50 ? magnitude(31) : 0x7FFFFFFFu}); break;
      case 4: {
        uint32_t b = 1 + rng() % 12;
        // s stays between 1.0 and 2.999: below 1 the buckets would stop growing and some values
        // would have no code.
        double s = 1.0 + (rng() % 2000) / 1000.0;
        ops.push_back({Code::Elias, magnitude(24), b, s});
        break;
      }
      case 5: {
        uint32_t b = magnitude(20);
        // x is at most 30 * b, which limits the unary part to 30 bits however small b is.
        ops.push_back({Code::Bblock, 1 + static_cast<uint32_t>(rng() % (uint64_t(b) * 30)), b});
        break;
      }
    }
  }
  return ops;
}

}  // namespace

// Writes the same ops on each kind, compares the bytes with those of the first, and reads them
// back with the kind's own decoder. Layout errors shared by one encoder and its decoder therefore
// still show.
TEST(BitioCodes, RoundTripSameBytesOnEveryStreamKind) {
  std::mt19937 rng(12345);
  std::vector<Kind> kinds = all_kinds();
  for (int trial = 0; trial < 12; trial++) {
    std::vector<Op> ops = random_ops(rng, trial == 0 ? 1 : 400 * trial);
    uint32_t want_bits = static_cast<uint32_t>(total_bits(ops));
    std::vector<uint32_t> want;
    for (const Op& o : ops) want.push_back(o.x);

    Bytes reference;
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(k.name) + " trial " + std::to_string(trial));
      uint32_t wbits = 0, rbits = 0;
      Bytes bytes = k.write(ops, &wbits);
      EXPECT_EQ(wbits, want_bits);
      if (reference.empty()) reference = bytes;
      EXPECT_EQ(bytes, reference);
      EXPECT_EQ(k.read(bytes, ops, &rbits), want);
      EXPECT_EQ(rbits, want_bits);
    }
  }
}

TEST(BitioCodes, ZeroIsRefusedWithTheCodesMessage) {
  // Delta's refusal names gamma, so the table maps it to that word.
  const std::pair<Code, const char*> codes[] = {
      {Code::Unary, "unary"}, {Code::Binary, "binary"}, {Code::Gamma, "gamma"},
      {Code::Delta, "gamma"}, {Code::Elias, "elias"},   {Code::Bblock, "bblock"},
  };
  for (const auto& [code, word] : codes) {
    Op op{code, 0, 5, 2.0};
    std::string msg = std::string("Error: Cannot ") + word + " encode 0\n";
    uint8_t buf[16] = {};
    expect_fatal([&] { mem_bitio_state s; BIO_Mem_Encode_Start(buf, 16, &s); Mem_enc(op, &s, nullptr); }, msg);
    expect_fatal([&] { mems_bitio_state s; BIO_Mems_Encode_Start(buf, 0, &s); Mems_enc(op, &s, nullptr); }, msg);
    // Opened outside the lambdas because the exception leaves them early; it can then be closed
    // after both uses.
    FILE* f = std::tmpfile();
    expect_fatal([&] { stdio_bitio_state s; BIO_Stdio_Encode_Start(f, &s); Stdio_enc(op, &s, nullptr); }, msg);
    expect_fatal([&] {
      random_bitio_state s;
      BIO_Random_Start(f, 64, &s);
      // Start has allocated a block buffer, and the exception skips any later Done call, so a
      // guard takes care of the state.
      random_bitio_guard guard{&s};
      Random_enc(op, &s, nullptr);
    }, msg);
    std::fclose(f);
    // The length functions refuse 0 too; Elias's names the gamma code.
    expect_fatal([&] { length_of(op); }, std::string("Error: Cannot ") +
                                             (code == Code::Elias ? "gamma" : word) + " encode 0\n");
  }
}

TEST(BitioCodes, EliasWithoutABucketForTheValueIsRefused) {
  // s < 1 makes the buckets stop growing; the value has no code.
  expect_fatal([] { BIO_Elias_Length(1000, 1, 0.5); }, "Error: Cannot elias encode 1000\n");
  // Buckets overflow at 2^31; values up to there still have codes.
  EXPECT_EQ(decoded({Code::Elias, 0x7FFFFFFFu, 1000, 8.0}, encoded({Code::Elias, 0x7FFFFFFFu, 1000, 8.0})),
            0x7FFFFFFFu);
}

TEST(BitioCodes, EndOfDataIsReported) {
  // '#' stands in for the line number, which changes whenever the header is edited.
  const std::string mem_eof = "Unexpected EOF in \"bitio_m_mem.h\" on line #\n";
  const std::string stdio_eof = "Unexpected EOF in \"bitio_m_stdio.h\" on line #\n";
  // gamma(1..5) in three bytes: five codes read, a sixth runs into the end.
  Bytes bytes = {0xA6, 0x42, 0x80};
  mem_bitio_state s;
  BIO_Mem_Decode_Start(bytes.data(), 3, &s);
  for (uint32_t x = 1; x <= 5; x++) EXPECT_EQ(BIO_Mem_Gamma_Decode(&s, nullptr), x);
  // After 17 of the 24 bits only seven zeros remain, so the search for the closing 1 of the prefix
  // runs off the end.
  expect_fatal([&] { BIO_Mem_Gamma_Decode(&s, nullptr); }, mem_eof);

  // A buffer that ends on a byte boundary: the last code reads, one bit more fails.
  Bytes ones = {0xFF};
  BIO_Mem_Decode_Start(ones.data(), 1, &s);
  for (int i = 0; i < 8; i++) EXPECT_EQ(BIO_Mem_Unary_Decode(&s, nullptr), 1u);
  expect_fatal([&] { BIO_Mem_Binary_Decode(3, &s, nullptr); }, mem_eof);

  FILE* f = file_with(ones);
  stdio_bitio_state fs;
  BIO_Stdio_Decode_Start(f, &fs);
  // A bound of 128 takes 7 bits; 1111111 is 127, plus 1 for the base. The eighth bit is read on
  // its own, and the ninth doesn't exist.
  EXPECT_EQ(BIO_Stdio_Binary_Decode(1u << 7, &fs, nullptr), 128u);
  EXPECT_EQ(BIO_Stdio_Decode_Bit(&fs), 1);
  expect_fatal([&] { BIO_Stdio_Decode_Bit(&fs); }, stdio_eof);
  std::fclose(f);

  // A long run of zeros that never ends, on both.
  Bytes zeros(100, 0);
  BIO_Mem_Decode_Start(zeros.data(), 100, &s);
  expect_fatal([&] { BIO_Mem_Unary_Decode(&s, nullptr); }, mem_eof);
  f = file_with(zeros);
  BIO_Stdio_Decode_Start(f, &fs);
  // Delta begins with a gamma code, so it fails inside that code's unary prefix.
  expect_fatal([&] { BIO_Stdio_Delta_Decode(&fs, nullptr); }, stdio_eof);
  std::fclose(f);
}

TEST(BitioCodes, DecodeSeeks) {
  std::mt19937 rng(99);
  std::vector<Op> ops = random_ops(rng, 300);
  Bytes bytes = all_kinds()[0].write(ops, nullptr);
  std::vector<uint32_t> at;  // bit position of each code
  uint32_t pos = 0;
  // Running sum of the lengths: lengths 3, 5 and 7 give the positions 0, 3 and 8.
  for (const Op& o : ops) {
    at.push_back(pos);
    pos += length_of(o);
  }
  std::vector<size_t> order(ops.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // The shuffled order makes the seeks go backwards as well as forwards, and to bits inside a
  // byte.
  std::shuffle(order.begin(), order.end(), rng);

  mem_bitio_state ms;
  BIO_Mem_Decode_Start(bytes.data(), static_cast<int32_t>(bytes.size()), &ms);
  mems_bitio_state bs;
  BIO_Mems_Decode_Start(bytes.data(), 0, &bs);
  FILE* f = file_with(bytes);
  stdio_bitio_state fs;
  BIO_Stdio_Decode_Start(f, &fs);
  for (size_t i : order) {
    SCOPED_TRACE(i);
    BIO_Mem_Decode_Seek(at[i], &ms);
    EXPECT_EQ(Mem_dec(ops[i], &ms, nullptr), ops[i].x);
    BIO_Mems_Decode_Seek(at[i], &bs);
    EXPECT_EQ(Mems_dec(ops[i], &bs, nullptr), ops[i].x);
    BIO_Stdio_Decode_Seek(at[i], &fs);
    EXPECT_EQ(Stdio_dec(ops[i], &fs, nullptr), ops[i].x);
  }
  // After a seek the end of the data stays where it was; a seek past the
  // end leaves nothing to read.
  BIO_Mem_Decode_Seek(static_cast<uint32_t>(bytes.size() * 8 - 1), &ms);
  expect_fatal([&] { BIO_Mem_Binary_Decode(4, &ms, nullptr); }, "Unexpected EOF in *\n");
  BIO_Mem_Decode_Seek(static_cast<uint32_t>(bytes.size() * 8 + 3), &ms);
  expect_fatal([&] { BIO_Mem_Binary_Decode(2, &ms, nullptr); }, "Unexpected EOF in *\n");
  BIO_Stdio_Decode_Seek(bytes.size() * 8 + 3, &fs);
  expect_fatal([&] { BIO_Stdio_Decode_Bit(&fs); }, "Unexpected EOF in *\n");
  std::fclose(f);
}

TEST(BitioCodes, MemsRewritesBitsInPlace) {
  Bytes buf(8, 0xFF);
  mems_bitio_state s;
  BIO_Mems_Encode_Start(buf.data(), 3, &s);
  BIO_Mems_Gamma_Encode(5, &s, nullptr);   // bits 3..7: 00101
  BIO_Mems_Gamma_Encode(9, &s, nullptr);   // bits 8..14: 0001001
  BIO_Mems_Encode_Seek(3, &s);
  // Only a code of equal length can be replaced in place; a longer one would overwrite the start
  // of gamma(9).
  BIO_Mems_Gamma_Encode(6, &s, nullptr);   // same length as gamma(5)
  EXPECT_EQ(buf[0], 0xE6);                 // 111 00110
  EXPECT_EQ(buf[1], 0x13);                 // 0001001 then the untouched 1
  BIO_Mems_Decode_Start(buf.data(), 3, &s);
  EXPECT_EQ(BIO_Mems_Gamma_Decode(&s, nullptr), 6u);
  EXPECT_EQ(BIO_Mems_Gamma_Decode(&s, nullptr), 9u);
  // 3 + 5 + 7 = 15: the start offset and both code lengths.
  EXPECT_EQ(s.pos, 15u);
}

// The cursors that table decoders use: look ahead, take, and give back what
// they read ahead when they are stored, so that the BIO_ calls continue
// exactly where the cursor stopped.
TEST(BitioCodes, PeekingReadersHandBackTheirLookahead) {
  std::mt19937 rng(5);
  std::vector<Op> ops;
  for (int i = 0; i < 500; i++) ops.push_back({Code::Gamma, 1 + static_cast<uint32_t>(rng() % 100000)});
  Bytes bytes = all_kinds()[0].write(ops, nullptr);
  std::string bits = bit_string(bytes, total_bits(ops));

  mem_bitio_state ms;
  BIO_Mem_Decode_Start(bytes.data(), static_cast<int32_t>(bytes.size()), &ms);
  FILE* f = file_with(bytes);
  stdio_bitio_state fs;
  BIO_Stdio_Decode_Start(f, &fs);
  size_t at = 0;
  // Reference for peek_bits: the next n bits as a number, most significant first, with zeros
  // beyond the end. With the bits 101 left, four bits read as 1010 = 10.
  auto bits_at = [&](size_t from, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v = 2 * v + (from + i < bits.size() && bits[from + i] == '1');
    return v;
  };
  for (size_t i = 0; i < ops.size(); i += 2) {
    // One code through the BIO_ call, then one through a short-lived cursor
    // that peeks far ahead first.
    EXPECT_EQ(BIO_Mem_Gamma_Decode(&ms, nullptr), ops[i].x);
    EXPECT_EQ(BIO_Stdio_Gamma_Decode(&fs, nullptr), ops[i].x);
    at += length_of(ops[i]);
    if (i + 1 == ops.size()) break;
    unsigned peek = 1 + rng() % 57;
    {
      // The inner scope matters: the cursors must be gone, and their position stored, before the
      // next pass calls BIO_ functions on ms and fs again.
      MemBitReader r(&ms);
      StdioBitReader q(&fs);
      EXPECT_EQ(r.peek_bits(peek), bits_at(at, peek));
      EXPECT_EQ(q.peek_bits(peek), bits_at(at, peek));
      EXPECT_EQ(gamma_decode(r, nullptr), ops[i + 1].x);
      EXPECT_EQ(gamma_decode(q, nullptr), ops[i + 1].x);
      at += length_of(ops[i + 1]);
      // Peeks again after the decode, to show that the cursor stopped exactly at the next code.
      EXPECT_EQ(r.peek_bits(57), bits_at(at, 57));
      EXPECT_EQ(q.peek_bits(57), bits_at(at, 57));
    }
  }
  // Past the end, peeks read zeros and skips fail.
  MemBitReader r(&ms);
  EXPECT_EQ(r.peek_bits(20), 0u);
  expect_fatal([&] { r.skip_bits(20); }, "Unexpected EOF in *\n");
  std::fclose(f);
}
