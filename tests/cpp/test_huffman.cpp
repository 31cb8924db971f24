// Canonical Huffman codes: the worked examples, optimality against an
// independent construction, length limiting, the stored record and its
// damaged forms, and symbol round trips over memory and file streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/bitio_m_mem.h"
#include "lib/huffman.h"
#include "lib/huffman_mem.h"
#include "lib/huffman_stdio.h"
#include "lib/le_io.h"
#include "lib/xmalloc.h"
#include "tests/cpp/test_support.h"

using namespace qv;
using qv_test::FailingAllocations;
using qv_test::optimal_cost;

namespace {

using Freqs = std::vector<uint32_t>;

HuffDataPtr build(const Freqs& f) {
  return HuffDataPtr(Generate_Huffman_Data(static_cast<int>(f.size()), f.data(), nullptr, nullptr));
}

std::vector<int> lengths(const huff_data& d, size_t n) {
  return std::vector<int>(d.clens, d.clens + n);
}

std::string bit_string(uint32_t code, int len) {
  std::string s;
  for (int b = len - 1; b >= 0; b--) s += ((code >> b) & 1) ? '1' : '0';
  return s;
}

uint64_t cost_of(const huff_data& d, const Freqs& f) {
  uint64_t c = 0;
  for (size_t i = 0; i < f.size(); i++) c += uint64_t{f[i]} * d.clens[i];
  return c;
}

// The lengths form a complete code (or the one-symbol code) and the
// record's counts and first codes follow from them.
void expect_consistent(const huff_data& d, size_t n) {
  ASSERT_GT(d.num_codes, 0);
  ASSERT_LE(d.maxcodelen, MAX_HUFFCODE_LEN);
  int32_t counted[32] = {};
  for (size_t i = 0; i < n; i++) counted[d.clens[i]]++;
  uint64_t kraft = 0;
  int symbols = 0;
  for (int l = 1; l <= 31; l++) {
    EXPECT_EQ(counted[l], d.lencount[l]) << "length " << l;
    kraft += uint64_t(counted[l]) << (31 - l);
    symbols += counted[l];
  }
  if (symbols > 1) { EXPECT_EQ(kraft, uint64_t{1} << 31); }
  EXPECT_EQ(d.min_code[d.maxcodelen], 0u);
  for (int l = d.maxcodelen - 1; l >= 0; l--)
    EXPECT_EQ(d.min_code[l], (d.min_code[l + 1] + uint32_t(d.lencount[l + 1])) / 2);
}

std::vector<unsigned char> record_bytes(const huff_data& d) {
  FILE* f = std::tmpfile();
  EXPECT_EQ(Write_Huffman_Data(f, &d), 0);
  std::vector<unsigned char> out(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  std::fclose(f);
  return out;
}

FILE* file_holding(const std::vector<unsigned char>& bytes) {
  FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

// A symbol sequence drawn with the given frequencies (zero never drawn).
std::vector<uint32_t> draw(const Freqs& f, size_t count, std::mt19937& rng) {
  std::discrete_distribution<uint32_t> dist(f.begin(), f.end());
  std::vector<uint32_t> out(count);
  for (auto& s : out) s = dist(rng);
  return out;
}


}  // namespace

// ---- construction ------------------------------------------------------------------

TEST(HuffmanBuild, WorkedExamples) {
  struct Case {
    const char* name;
    Freqs freqs;
    std::vector<int> lens;
    std::vector<std::string> codes;  // "" for symbols without a code
    int minlen, maxlen;
  } cases[] = {
      {"A B C D", {8, 4, 2, 1}, {1, 2, 3, 3}, {"1", "01", "000", "001"}, 1, 3},
      {"four equal", {5, 5, 5, 5}, {2, 2, 2, 2}, {"00", "01", "10", "11"}, 2, 2},
      // The heap takes the first leaf out first and pairs the third with
      // the first; the middle symbol is left for the second merge.
      {"three equal", {1, 1, 1}, {2, 1, 2}, {"00", "1", "01"}, 1, 2},
      // Ties that the exact heap steps decide: the left of equal children
      // rises, an equal parent stays, a new node stops below an equal key.
      {"ties in sift down", {2, 2, 3, 2, 1, 0}, {2, 3, 2, 2, 3, 0}, {"01", "000", "10", "11", "001", ""}, 2, 3},
      {"ties in sift up", {1, 3, 1, 2, 0, 1}, {4, 1, 3, 2, 0, 4}, {"0000", "1", "001", "01", "", "0001"}, 1, 4},
      {"one symbol", {0, 5, 0}, {0, 1, 0}, {"", "0", ""}, 1, 1},
      {"two symbols", {3, 0, 7}, {1, 0, 1}, {"0", "", "1"}, 1, 1},
      {"zeros in the middle", {5, 0, 5, 0, 5, 5}, {2, 0, 2, 0, 2, 2}, {"00", "", "01", "", "10", "11"}, 2, 2},
      {"max frequency", {0xFFFFFFFFu, 1}, {1, 1}, {"0", "1"}, 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = build(c.freqs);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->num_codes, static_cast<int>(c.freqs.size()));
    EXPECT_EQ(lengths(*d, c.freqs.size()), c.lens);
    EXPECT_EQ(d->mincodelen, c.minlen);
    EXPECT_EQ(d->maxcodelen, c.maxlen);
    expect_consistent(*d, c.freqs.size());
    HuffCodesPtr codes(Generate_Huffman_Codes(d.get(), nullptr));
    for (size_t i = 0; i < c.freqs.size(); i++)
      if (c.lens[i]) { EXPECT_EQ(bit_string(codes.get()[i], c.lens[i]), c.codes[i]) << "symbol " << i; }
  }
}

TEST(HuffmanBuild, FirstCodesAndDecodingTable) {
  auto d = build({8, 4, 2, 1});
  EXPECT_EQ(std::vector<uint32_t>(d->min_code, d->min_code + 4), (std::vector<uint32_t>{1, 1, 1, 0}));
  auto one = build({0, 5, 0});
  EXPECT_EQ(one->lencount[1], 1);
  EXPECT_EQ(one->min_code[1], 0u);
  EXPECT_EQ(one->min_code[0], 0u);

  // Zero-frequency symbols take no slot; runs are by length, then symbol.
  auto z = build({1, 0, 9, 0, 1, 4});
  HuffValsPtr vals(Generate_Huffman_Vals(z.get(), nullptr));
  std::vector<uint32_t> order;
  for (int l = z->mincodelen; l <= z->maxcodelen; l++)
    for (int k = 0; k < z->lencount[l]; k++) order.push_back(vals.get()[l][k]);
  EXPECT_EQ(lengths(*z, 6), (std::vector<int>{3, 0, 1, 0, 3, 2}));
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 5, 0, 4}));
  EXPECT_EQ(vals.get()[0], vals.get()[1]);
}

TEST(HuffmanBuild, EmptyCode) {
  for (Freqs f : {Freqs{}, Freqs{0, 0, 0}}) {
    auto d = build(f);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->num_codes, 0);
    EXPECT_EQ(d->mincodelen, 100);
    EXPECT_EQ(d->maxcodelen, 0);
    EXPECT_EQ(record_bytes(*d), (std::vector<unsigned char>{0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(Generate_Huffman_Decoder(d.get(), nullptr, nullptr));
  }
}

// Random tables, flat to very skewed, with zeros: the lengths are optimal
// (same cost as an independent construction) and the tables agree.
TEST(HuffmanBuild, RandomTablesAreOptimalAndConsistent) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; round++) {
    size_t n = 1 + rng() % (round < 100 ? 20 : 5000);
    Freqs f(n);
    int shape = round % 4;
    for (size_t i = 0; i < n; i++) {
      if (rng() % 5 == 0) continue;  // zero
      if (shape == 0) f[i] = 1 + rng() % 4;
      else if (shape == 1) f[i] = 1 + rng() % 1000000;
      else if (shape == 2) f[i] = static_cast<uint32_t>(1000000.0 / (1 + i)) + 1;
      else f[i] = 1 + (rng() % 2) * 1000;
    }
    if (std::all_of(f.begin(), f.end(), [](uint32_t x) { return x == 0; })) f[0] = 1;
    SCOPED_TRACE("round " + std::to_string(round));
    auto d = build(f);
    ASSERT_TRUE(d);
    expect_consistent(*d, n);
    EXPECT_EQ(cost_of(*d, f), optimal_cost(f));
    for (size_t i = 0; i < n; i++) EXPECT_EQ(d->clens[i] == 0, f[i] == 0);
    // Within one length codes rise with the symbol number.
    HuffCodesPtr codes(Generate_Huffman_Codes(d.get(), nullptr));
    std::map<int, uint32_t> last;
    for (size_t i = 0; i < n; i++) {
      int l = d->clens[i];
      if (!l) continue;
      if (last.count(l)) { EXPECT_EQ(codes.get()[i], last[l] + 1); }
      last[l] = codes.get()[i];
    }
  }
}

// Fibonacci frequencies make the deepest leaf as deep as the table is long.
TEST(HuffmanBuild, LengthsAreLimitedTo31) {
  auto fib = [](size_t n) {
    Freqs f{1, 1};
    while (f.size() < n) f.push_back(f[f.size() - 1] + f[f.size() - 2]);
    return f;
  };
  // 32 symbols reach length 31 exactly: the construction stands as it is.
  Freqs f32 = fib(32);
  auto d32 = build(f32);
  EXPECT_EQ(d32->maxcodelen, 31);
  EXPECT_EQ(cost_of(*d32, f32), optimal_cost(f32));

  std::mt19937 rng(5);
  for (size_t n : {33, 40, 46}) {
    SCOPED_TRACE(n);
    Freqs f = fib(n);  // 46 terms still sum below 2^32
    std::shuffle(f.begin(), f.end(), rng);
    f.insert(f.begin() + 3, 0);
    auto d = build(f);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->maxcodelen, 31);
    expect_consistent(*d, f.size());
    EXPECT_GE(cost_of(*d, f), optimal_cost(f));
    for (size_t i = 0; i < f.size(); i++)
      for (size_t j = 0; j < f.size(); j++)
        if (f[i] > f[j] && f[j] > 0) { EXPECT_LE(d->clens[i], d->clens[j]); }

    // The limited code still decodes, and its record reads back.
    std::vector<uint32_t> syms;
    for (size_t i = 0; i < f.size(); i++)
      if (f[i]) syms.push_back(static_cast<uint32_t>(i));
    HuffCodesPtr codes(Generate_Huffman_Codes(d.get(), nullptr));
    HuffValsPtr vals(Generate_Huffman_Vals(d.get(), nullptr));
    std::vector<uint8_t> buf(syms.size() * 4 + 8);
    mem_bitio_state out, in;
    BIO_Mem_Encode_Start(buf.data(), static_cast<int32_t>(buf.size()), &out);
    for (uint32_t s : syms) BIO_Mem_Huff_Encode(s, codes.get(), d->clens, &out);
    BIO_Mem_Encode_Done(&out);
    BIO_Mem_Decode_Start(buf.data(), static_cast<int32_t>(buf.size()), &in);
    for (uint32_t s : syms) ASSERT_EQ(BIO_Mem_Huff_Decode(d->min_code, vals.get(), &in), s);
    FILE* file = file_holding(record_bytes(*d));
    huff_data back;
    EXPECT_EQ(Read_Huffman_Data(file, &back, nullptr, nullptr), 0);
    EXPECT_EQ(lengths(back, f.size()), lengths(*d, f.size()));
    Free_Huffman_Data(&back);
    std::fclose(file);
  }
}

// Totals past 2^32 wrap and can make the tree far deeper (over a hundred
// levels here); the lengths still come out complete and at most 31.
TEST(HuffmanBuild, WrappedTotalsStillGiveALimitedCode) {
  std::mt19937 rng(3);
  const uint32_t values[] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 3, 1};
  for (int round = 0; round < 30; round++) {
    Freqs f(2 + rng() % 600);
    for (auto& x : f) x = values[rng() % 5];
    SCOPED_TRACE("round " + std::to_string(round));
    auto d = build(f);
    ASSERT_TRUE(d);
    expect_consistent(*d, f.size());
  }
}

TEST(HuffmanBuild, CallerRecordAndMemoryCounts) {
  Freqs f{3, 0, 1, 1, 6};
  huff_data local;
  uint32_t mem = 10;
  ASSERT_EQ(Generate_Huffman_Data(5, f.data(), &local, &mem), &local);
  EXPECT_EQ(mem, 10u + 5);
  mem = 0;
  HuffDataPtr fresh(Generate_Huffman_Data(5, f.data(), nullptr, &mem));
  EXPECT_EQ(mem, 5 + sizeof(huff_data));
  mem = 0;
  HuffCodesPtr codes(Generate_Huffman_Codes(&local, &mem));
  EXPECT_EQ(mem, 4u * 5);
  mem = 0;
  HuffValsPtr vals(Generate_Huffman_Vals(&local, &mem));
  EXPECT_EQ(mem, 4u * 5 + 128);
  EXPECT_EQ(Generate_Huffman_Codes(nullptr, nullptr), nullptr);
  EXPECT_EQ(Generate_Huffman_Vals(nullptr, nullptr), nullptr);
  Free_Huffman_Data(&local);
  EXPECT_EQ(local.clens, nullptr);
}

TEST(HuffmanBuild, CalculateSize) {
  struct Case {
    const char* name;
    Freqs freqs, counts;
    double bits;
  } cases[] = {
      {"own frequencies", {8, 4, 2, 1}, {8, 4, 2, 1}, 8 + 8 + 6 + 3},
      {"other counts", {8, 4, 2, 1}, {1, 1, 1, 10}, 1 + 2 + 3 + 30},
      {"no code for a counted symbol", {8, 0, 2}, {1, 50, 1}, 2},
      {"empty", {0, 0}, {4, 4}, 0},
      // Each product is a 32-bit signed number: 2 * 2^30 wraps negative.
      {"product wraps", {1, 1, 1, 1}, {0x40000000u, 0, 0, 1}, -2147483648.0 + 2},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Calculate_Huffman_Size(static_cast<int>(c.freqs.size()), c.freqs.data(), c.counts.data()), c.bits)
        << c.name;
  }
}

// Every allocation, failed in turn, gives a null result (or -1) and leaks
// nothing (the sanitizer build checks the leaks).
TEST(HuffmanBuild, AllocationFailures) {
  Freqs f{8, 4, 0, 2, 1, 7, 7};
  auto d = build(f);
  std::vector<unsigned char> rec = record_bytes(*d);
  for (int k = 0;; k++) {
    FailingAllocations fail(k);
    HuffDataPtr a(Generate_Huffman_Data(7, f.data(), nullptr, nullptr));
    huff_data local;
    huff_data* b = Generate_Huffman_Data(7, f.data(), &local, nullptr);
    HuffCodesPtr codes(Generate_Huffman_Codes(d.get(), nullptr));
    HuffValsPtr vals(Generate_Huffman_Vals(d.get(), nullptr));
    huff_decoder dec;
    bool dec_ok = Generate_Huffman_Decoder(d.get(), &dec, nullptr);
    double size = Calculate_Huffman_Size(7, f.data(), f.data());
    FILE* file = file_holding(rec);
    huff_data back;
    int read = Read_Huffman_Data(file, &back, nullptr, nullptr);
    std::fclose(file);
    bool all_ok = a && b && codes && vals && dec_ok && size >= 0 && read == 0;
    if (b) Free_Huffman_Data(b);
    if (read == 0) Free_Huffman_Data(&back);
    else EXPECT_EQ(back.clens, nullptr);
    if (!fail.reached()) {
      EXPECT_TRUE(all_ok);
      break;
    }
    EXPECT_FALSE(all_ok) << "allocation " << k;
  }
}

// ---- the stored record ----------------------------------------------------------------

TEST(HuffmanRecord, LayoutOfTheExample) {
  auto d = build({8, 4, 2, 1});
  le::Writer w;
  w.u32(4).u32(1).u32(3);           // num_codes, mincodelen, maxcodelen
  w.u32(1).u32(1).u32(2);           // lencount[1..3]
  w.u32(1).u32(1).u32(1).u32(0);    // min_code[0..3]
  w.u8(1).u8(2).u8(3).u8(3);        // clens
  EXPECT_EQ(record_bytes(*d), w.bytes());
}

// Write, then read back with both readers: same fields, zeros outside the
// stored ranges, and the byte and memory counts.
TEST(HuffmanRecord, RoundTripBothReaders) {
  qv_test::TempDir dir;
  std::mt19937 rng(3);
  for (int round = 0; round < 40; round++) {
    size_t n = round == 0 ? 3 : 1 + rng() % 3000;
    Freqs f(n, 0);
    if (round != 0)
      for (auto& x : f) x = rng() % 3 ? 0 : 1 + rng() % 100000;
    auto d = build(f);
    std::vector<unsigned char> rec = record_bytes(*d);
    rec.push_back(0xEE);  // the record is embedded: the reader must stop at its end
    std::string path = dir.file("rec" + std::to_string(round));
    qv_test::write_file(path, std::string(rec.begin(), rec.end()));

    for (int reader = 0; reader < 3; reader++) {
      SCOPED_TRACE("round " + std::to_string(round) + " reader " + std::to_string(reader));
      huff_data back;
      std::memset(&back, 0x5A, sizeof back);
      uint32_t mem = 1, disk = 2;
      unsigned char next = 0;
      if (reader == 0) {
        FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_EQ(Read_Huffman_Data(file, &back, &mem, &disk), 0);
        ASSERT_EQ(std::fread(&next, 1, 1, file), 1u);
        std::fclose(file);
      } else if (reader == 1) {
        File* file = Fopen(path.c_str(), "rb", 0);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(F_Read_Huffman_Data(file, &back, &mem, &disk), 0);
        ASSERT_EQ(Fread(&next, 1, 1, file), 1u);
        Fclose(file);
      } else {
        const unsigned char* p = rec.data();
        ASSERT_EQ(M_Read_Huffman_Data(&p, rec.data() + rec.size(), &back, &mem, &disk), 0);
        ASSERT_EQ(p, rec.data() + rec.size() - 1);
        next = *p;
      }
      EXPECT_EQ(next, 0xEE);
      EXPECT_EQ(disk, 2 + rec.size() - 1);
      EXPECT_EQ(back.num_codes, d->num_codes);
      EXPECT_EQ(back.mincodelen, d->mincodelen);
      EXPECT_EQ(back.maxcodelen, d->maxcodelen);
      if (d->num_codes == 0) {
        EXPECT_EQ(back.clens, nullptr);
        EXPECT_EQ(mem, 1u);
        continue;
      }
      EXPECT_EQ(mem, 1 + n);
      for (int l = 0; l < 32; l++) {
        bool stored_count = l >= d->mincodelen && l <= d->maxcodelen;
        EXPECT_EQ(back.lencount[l], stored_count ? d->lencount[l] : 0) << l;
        EXPECT_EQ(back.min_code[l], l <= d->maxcodelen ? d->min_code[l] : 0u) << l;
      }
      EXPECT_EQ(lengths(back, n), lengths(*d, n));
      Free_Huffman_Data(&back);
    }
  }
}

// A damaged record is refused with -1 and no array, never read past.
TEST(HuffmanRecord, DamagedRecordsAreRefused) {
  auto d = build({8, 4, 2, 1});
  const std::vector<unsigned char> good = record_bytes(*d);
  auto with_u32 = [&](size_t offset, uint32_t v) {
    auto b = good;
    le::put_u32(b.data() + offset, v);
    return b;
  };
  auto with_byte = [&](size_t offset, unsigned char v) {
    auto b = good;
    b[offset] = v;
    return b;
  };
  // Three lengths 1, 2, 3 leave the code incomplete though every table
  // agrees with them.
  le::Writer incomplete;
  incomplete.u32(3).u32(1).u32(3).u32(1).u32(1).u32(1).u32(0).u32(0).u32(0).u32(0).u8(1).u8(2).u8(3);

  struct Case {
    std::string name;
    std::vector<unsigned char> bytes;
  };
  std::vector<Case> cases = {
      {"maxcodelen 32", with_u32(8, 32)},
      {"maxcodelen 1000", with_u32(8, 1000)},
      {"maxcodelen negative", with_u32(8, 0xFFFFFFFBu)},
      {"mincodelen 0", with_u32(4, 0)},
      {"mincodelen above maxcodelen", with_u32(4, 4)},
      {"num_codes negative", with_u32(0, 0xFFFFFFFFu)},
      {"num_codes far beyond the file", with_u32(0, 0x7FFFFFFFu)},
      {"lencount disagrees", with_u32(12, 2)},
      {"min_code disagrees", with_u32(36, 1)},
      {"length above maxcodelen", with_byte(40, 4)},
      {"length changes the counts", with_byte(40, 2)},
      {"incomplete code", incomplete.bytes()},
  };
  for (size_t cut = 0; cut < good.size(); cut++)
    cases.push_back({"cut at " + std::to_string(cut), std::vector<unsigned char>(good.begin(), good.begin() + cut)});

  qv_test::TempDir dir;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("bad");
    qv_test::write_file(path, std::string(c.bytes.begin(), c.bytes.end()));
    uint32_t mem = 0, disk = 0;
    huff_data back;
    FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(Read_Huffman_Data(file, &back, &mem, &disk), -1);
    EXPECT_EQ(back.clens, nullptr);
    std::fclose(file);
    File* counted = Fopen(path.c_str(), "rb", 0);
    EXPECT_EQ(F_Read_Huffman_Data(counted, &back, &mem, &disk), -1);
    EXPECT_EQ(back.clens, nullptr);
    Fclose(counted);
    const unsigned char* p = c.bytes.data();
    EXPECT_EQ(M_Read_Huffman_Data(&p, c.bytes.data() + c.bytes.size(), &back, &mem, &disk), -1);
    EXPECT_EQ(back.clens, nullptr);
    EXPECT_EQ(p, c.bytes.data());
    EXPECT_EQ(mem, 0u);
    EXPECT_EQ(disk, 0u);
  }
}

// ---- symbols over memory streams ------------------------------------------------------

namespace {

struct Code {
  HuffDataPtr data;
  HuffCodesPtr codes;
  HuffValsPtr vals;
  huff_decoder dec;
  explicit Code(const Freqs& f) : data(build(f)) {
    codes.reset(Generate_Huffman_Codes(data.get(), nullptr));
    vals.reset(Generate_Huffman_Vals(data.get(), nullptr));
    EXPECT_TRUE(Generate_Huffman_Decoder(data.get(), &dec, nullptr));
  }
};

// Codes the symbols through the BIO entry (one call per symbol); checks
// that a writer cursor held across them gives the same bytes.
std::vector<uint8_t> encode_mem(const Code& c, const std::vector<uint32_t>& syms, uint64_t* bits_out) {
  uint64_t bits = 0;
  for (uint32_t s : syms) bits += c.data->clens[s];
  std::vector<uint8_t> buf((bits + 7) / 8);
  mem_bitio_state bs;
  BIO_Mem_Encode_Start(buf.data(), static_cast<int32_t>(buf.size()), &bs);
  for (uint32_t s : syms) BIO_Mem_Huff_Encode(s, c.codes.get(), c.data->clens, &bs);
  BIO_Mem_Encode_Done(&bs);

  std::vector<uint8_t> inline_buf(buf.size());
  mem_bitio_state is;
  BIO_Mem_Encode_Start(inline_buf.data(), static_cast<int32_t>(inline_buf.size()), &is);
  {
    MemBitWriter w(&is);
    for (uint32_t s : syms) huff_encode(w, s, c.codes.get(), c.data->clens);
  }
  BIO_Mem_Encode_Done(&is);
  EXPECT_EQ(buf, inline_buf);
  *bits_out = bits;
  return buf;
}

}  // namespace

TEST(HuffmanMem, ExampleBits) {
  Code c({8, 4, 2, 1});
  uint64_t bits;
  // A B C D A = 1 01 000 001 1 -> 1010 0000 11(00 0000)
  auto buf = encode_mem(c, {0, 1, 2, 3, 0}, &bits);
  EXPECT_EQ(bits, 10u);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0xA0, 0xC0}));
}

// Random tables and symbol sequences: both decoders give the source back,
// and the bit total is what Calculate_Huffman_Size predicts.
TEST(HuffmanMem, RandomRoundTrips) {
  std::mt19937 rng(21);
  for (int round = 0; round < 60; round++) {
    size_t n = 1 + rng() % (round % 2 ? 40 : 20000);
    Freqs f(n, 0);
    for (size_t i = 0; i < n; i++)
      if (rng() % 4) f[i] = 1 + static_cast<uint32_t>(rng() % 1000000 / (1 + i % 97));
    f[rng() % n] = 1;
    SCOPED_TRACE("round " + std::to_string(round));
    Code c(f);
    auto syms = draw(f, 1 + rng() % 5000, rng);
    uint64_t bits;
    auto buf = encode_mem(c, syms, &bits);
    Freqs counts(n, 0);
    for (uint32_t s : syms) counts[s]++;
    EXPECT_EQ(Calculate_Huffman_Size(static_cast<int>(n), f.data(), counts.data()), static_cast<double>(bits));

    mem_bitio_state a, b;
    BIO_Mem_Decode_Start(buf.data(), static_cast<int32_t>(buf.size()), &a);
    BIO_Mem_Decode_Start(buf.data(), static_cast<int32_t>(buf.size()), &b);
    for (size_t k = 0; k < syms.size(); k++) {
      ASSERT_EQ(BIO_Mem_Huff_Decode(c.data->min_code, c.vals.get(), &a), syms[k]) << k;
      ASSERT_EQ(BIO_Mem_Huff_Decode_Table(&c.dec, &b), syms[k]) << k;
    }
    // Both stopped on the same bit.
    EXPECT_EQ(a.Pos, b.Pos);
    EXPECT_EQ(a.Btg, b.Btg);
    EXPECT_EQ((a.Pos - buf.data()) * 8 - a.Btg, bits);
  }
}

// Past the capacity the writer drops whole bytes silently; what fits is
// the start of the full coding.
TEST(HuffmanMem, FullBufferDropsTheRest) {
  Code c({8, 4, 2, 1});
  std::vector<uint32_t> syms(40, 3);
  uint64_t bits;
  auto full = encode_mem(c, syms, &bits);
  std::vector<uint8_t> small(3, 0), guard(8, 0x77);
  small.insert(small.end(), guard.begin(), guard.end());
  mem_bitio_state bs;
  BIO_Mem_Encode_Start(small.data(), 3, &bs);
  for (uint32_t s : syms) BIO_Mem_Huff_Encode(s, c.codes.get(), c.data->clens, &bs);
  BIO_Mem_Encode_Done(&bs);
  EXPECT_EQ(std::vector<uint8_t>(small.begin(), small.begin() + 3), std::vector<uint8_t>(full.begin(), full.begin() + 3));
  EXPECT_EQ(std::vector<uint8_t>(small.begin() + 3, small.end()), guard);
}

// A code cut by the end of the buffer is "Unexpected EOF"; the last whole
// code before it still decodes.
TEST(HuffmanMem, CutCodeIsUnexpectedEof) {
  Code c({8, 4, 2, 1});
  // One byte 0x00 holds C C (000 000) and two bits of a third code.
  uint8_t byte = 0x00;
  for (int table = 0; table < 2; table++) {
    mem_bitio_state bs;
    BIO_Mem_Decode_Start(&byte, 1, &bs);
    auto decode = [&] {
      return table ? BIO_Mem_Huff_Decode_Table(&c.dec, &bs) : BIO_Mem_Huff_Decode(c.data->min_code, c.vals.get(), &bs);
    };
    EXPECT_EQ(decode(), 2u);
    EXPECT_EQ(decode(), 2u);
    testing::internal::CaptureStderr();
    try {
      decode();
      ADD_FAILURE() << "decoded past the end";
    } catch (const FatalExit& e) {
      EXPECT_EQ(e.status, 1);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Unexpected EOF in \"", 0), 0u) << err;
  }
  // 0x80 ends exactly after A: the code fits and nothing more is read.
  uint8_t a = 0x80;
  mem_bitio_state bs;
  BIO_Mem_Decode_Start(&a, 1, &bs);
  EXPECT_EQ(BIO_Mem_Huff_Decode(c.data->min_code, c.vals.get(), &bs), 0u);
}

// Word and non-word tokens of real source text, coded and decoded back.
TEST(HuffmanMem, RealTextTokens) {
  std::string dir = qv_test::python_stdlib_dir();
  if (dir.empty()) GTEST_SKIP() << "no Python standard library sources found";
  std::string text;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".py") continue;
    text += qv_test::read_file(e.path().string());
    if (text.size() > (4u << 20)) break;
  }
  std::map<std::string, uint32_t> ids;
  std::vector<uint32_t> tokens;
  for (size_t i = 0; i < text.size();) {
    bool word = std::isalnum(static_cast<unsigned char>(text[i]));
    size_t j = i;
    while (j < text.size() && j - i < 15 && bool(std::isalnum(static_cast<unsigned char>(text[j]))) == word) j++;
    auto it = ids.emplace(text.substr(i, j - i), static_cast<uint32_t>(ids.size())).first;
    tokens.push_back(it->second);
    i = j;
  }
  Freqs f(ids.size(), 0);
  for (uint32_t t : tokens) f[t]++;
  Code c(f);
  EXPECT_EQ(cost_of(*c.data, f), optimal_cost(f));
  uint64_t bits;
  auto buf = encode_mem(c, tokens, &bits);
  mem_bitio_state bs;
  BIO_Mem_Decode_Start(buf.data(), static_cast<int32_t>(buf.size()), &bs);
  {
    MemBitReader r(&bs);
    for (size_t k = 0; k < tokens.size(); k++) ASSERT_EQ(huff_decode(r, c.dec), tokens[k]) << k;
  }
}

// ---- symbols over file streams -----------------------------------------------------------

// The file stream gives the same bytes as the memory stream; the one-call
// decoder leaves the file just past the last byte of each code, and a
// table decoder held across all symbols leaves it where the bits end.
TEST(HuffmanStdio, RoundTripsMatchMemory) {
  std::mt19937 rng(33);
  for (int round = 0; round < 12; round++) {
    size_t n = 1 + rng() % (round % 2 ? 30 : 5000);
    Freqs f(n);
    for (size_t i = 0; i < n; i++) f[i] = rng() % 5 ? 1 + static_cast<uint32_t>(rng() % 100000 / (1 + i)) : 0;
    f[rng() % n] = 3;
    SCOPED_TRACE("round " + std::to_string(round));
    Code c(f);
    auto syms = draw(f, 1 + rng() % 3000, rng);
    uint64_t bits;
    auto want = encode_mem(c, syms, &bits);

    FILE* file = std::tmpfile();
    stdio_bitio_state out;
    BIO_Stdio_Encode_Start(file, &out);
    for (uint32_t s : syms) BIO_Stdio_Huff_Encode(s, c.codes.get(), c.data->clens, &out);
    BIO_Stdio_Encode_Done(&out);
    std::fflush(file);
    std::vector<uint8_t> got(want.size() + 1);
    std::rewind(file);
    ASSERT_EQ(std::fread(got.data(), 1, got.size(), file), want.size());
    got.pop_back();
    EXPECT_EQ(got, want);

    std::rewind(file);
    stdio_bitio_state in;
    BIO_Stdio_Decode_Start(file, &in);
    uint64_t consumed = 0;
    for (size_t k = 0; k < syms.size(); k++) {
      ASSERT_EQ(BIO_Stdio_Huff_Decode(c.data->min_code, c.vals.get(), &in), syms[k]) << k;
      consumed += c.data->clens[syms[k]];
      ASSERT_EQ(static_cast<uint64_t>(std::ftell(file)), (consumed + 7) / 8) << k;
    }

    std::rewind(file);
    BIO_Stdio_Decode_Start(file, &in);
    {
      StdioBitReader r(&in);
      for (size_t k = 0; k < syms.size(); k++) ASSERT_EQ(huff_decode(r, c.dec), syms[k]) << k;
    }
    EXPECT_EQ(static_cast<uint64_t>(std::ftell(file)), (bits + 7) / 8);
    EXPECT_EQ(in.Btg, (8 - bits % 8) % 8);
    std::fclose(file);
  }
}

TEST(HuffmanStdio, CutCodeIsUnexpectedEof) {
  Code c({8, 4, 2, 1});
  FILE* file = file_holding({0x00});
  stdio_bitio_state bs;
  BIO_Stdio_Decode_Start(file, &bs);
  EXPECT_EQ(BIO_Stdio_Huff_Decode(c.data->min_code, c.vals.get(), &bs), 2u);
  EXPECT_EQ(BIO_Stdio_Huff_Decode(c.data->min_code, c.vals.get(), &bs), 2u);
  testing::internal::CaptureStderr();
  EXPECT_THROW(BIO_Stdio_Huff_Decode(c.data->min_code, c.vals.get(), &bs), FatalExit);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Unexpected EOF in \"", 0), 0u);
  std::fclose(file);
}

// ---- decoding to ranks -----------------------------------------------------------------

// Every code, followed by any bits, gives its symbol's rank: the symbol's
// place in the decoding table (by length, then symbol), which that table
// gives independently; and its length. Short and long first lookups, the
// one-symbol code (whose unused code 1 ranks past the symbols) and codes
// of up to 31 bits.
TEST(HuffmanRank, EveryCodeGivesItsRank) {
  std::mt19937 rng(11);
  std::vector<Freqs> tables = {{5}, {1, 1}, {8, 4, 2, 1}, {0, 3, 0, 0, 9, 1}};
  Freqs fib = {1, 1};
  while (fib.size() < 40) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  tables.push_back(fib);  // lengths limited to 31
  for (int round = 0; round < 6; round++) {
    Freqs f(1 + rng() % 5000);
    for (auto& x : f) x = rng() % 4 ? 1 + static_cast<uint32_t>(1e6 / (1 + rng() % 20000)) : 0;
    tables.push_back(f);
  }
  for (size_t t = 0; t < tables.size(); t++) {
    Code c(tables[t]);
    if (c.data->num_codes == 0) continue;
    const uint32_t* by_rank = c.vals.get()[0];
    for (int bits : {1, 5, 12, 16}) {
      SCOPED_TRACE("table " + std::to_string(t) + ", first lookup of " + std::to_string(bits) + " bits");
      huff_rank_decoder dec;
      ASSERT_TRUE(Generate_Huffman_Rank_Decoder(c.data.get(), &dec, bits));
      uint32_t coded = 0;
      for (uint32_t s = 0; s < tables[t].size(); s++) {
        const unsigned l = c.data->clens[s];
        if (l == 0) continue;
        coded++;
        const uint64_t after = l == 32 ? 0 : rng() & ((uint64_t{1} << (32 - l)) - 1);
        const uint64_t window = (uint64_t{c.codes.get()[s]} << (32 - l)) | after;
        unsigned len = 0;
        const uint32_t rank = huff_rank_of(window, dec, &len);
        ASSERT_EQ(len, l) << "symbol " << s;
        ASSERT_LT(rank, dec.num_codes) << "symbol " << s;
        ASSERT_EQ(by_rank[rank], s);
        ASSERT_EQ(Huffman_Rank_Of_Symbol(c.data.get(), dec, s), rank);
      }
      EXPECT_EQ(dec.num_codes, coded);
      if (coded == 1) {
        unsigned len = 0;
        EXPECT_GE(huff_rank_of(uint64_t{1} << 31, dec, &len), dec.num_codes);
      }
    }
  }
  huff_rank_decoder dec;
  EXPECT_FALSE(Generate_Huffman_Rank_Decoder(build({0, 0}).get(), &dec, 12));
}
