// Encode and decode rates of the integer codes on the memory streams, in
// values per second, for value distributions like the ones the passes code
// (document gaps, in-document counts). Beside them, a gamma and a bblock
// decoder that take one bit per loop turn, the way the codes were first
// written, as the yardstick for the word-level decoders.
//
// "Cursor" runs keep one reader or writer alive over the whole list, as the
// passes do; "BIO" runs call the one-code BIO_ functions. The list reader
// runs decode a level-2 inverted list (bblock gaps, gamma counts) with
// InvfListReader, in postings per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "lib/bitio_gen.h"
#include "lib/bitio_m_mem.h"
#include "lib/bitio_m_mems.h"
#include "src/invert/inverted_file.h"

using namespace qv;

namespace {

// The position of each enumerator indexes the table of six workloads in workload(), so a new code
// needs a larger table there as well as a case in each switch over Code.
enum class Code { Unary, Binary, Gamma, Delta, Elias, Bblock };

// The coded stream carries no count and no end mark, so the decode loops count to 65536
// themselves.
constexpr size_t kValues = 1 << 16;

struct Workload {
  std::vector<uint32_t> values;
  uint32_t b = 1;  // parameter of binary, Elias and bblock
  double s = 2.0;
  std::vector<uint8_t> coded;  // the values coded on the memory byte stream
};

// Gaps of a term that occurs in one document in 40 on average.
std::vector<uint32_t> document_gaps() {
  // The fixed seed gives the same gaps on each call, so the gamma, delta, Elias and bblock
  // workloads and the inverted lists all code one sequence.
  std::mt19937 rng(1);
  std::geometric_distribution<uint32_t> gap(1.0 / 40);
  std::vector<uint32_t> v(kValues);
  // The distribution starts at 0 and has mean 39. Adding 1 moves the mean to 40 and keeps out 0,
  // which a gamma code cannot express.
  for (auto& x : v) x = 1 + gap(rng);
  return v;
}

// The cursor loops make the binary bound once for the list, as the passes do.
template <typename W>
void encode_one(W& w, Code code, uint32_t x, const Workload& wl, const BinaryBound& bb) {
  switch (code) {
    case Code::Unary: unary_encode(w, x, nullptr); break;
    case Code::Binary: binary_encode(w, x, bb, nullptr); break;
    case Code::Gamma: gamma_encode(w, x, nullptr); break;
    case Code::Delta: delta_encode(w, x, nullptr); break;
    case Code::Elias: elias_encode(w, x, wl.b, wl.s, nullptr); break;
    case Code::Bblock: bblock_encode(w, x, bb, nullptr); break;
  }
}

// Builds the list of a code on first use and keeps it in a static table, so the benchmarks of that
// code share the same values and bytes. A non-empty `values` marks an entry as built.
const Workload& workload(Code code) {
  static Workload loads[6];
  Workload& wl = loads[int(code)];
  if (!wl.values.empty()) return wl;
  std::mt19937 rng(2);
  switch (code) {
    case Code::Unary: {  // in-document counts: mostly small
      std::geometric_distribution<uint32_t> count(0.5);
      wl.values.resize(kValues);
      for (auto& x : wl.values) x = 1 + count(rng);
      break;
    }
    case Code::Binary:
      wl.b = 100000;
      wl.values.resize(kValues);
      // The remainder is 0 to 99999, so x runs from 1 to 100000, which is the range a binary code
      // of bound b covers.
      for (auto& x : wl.values) x = 1 + rng() % wl.b;
      break;
    case Code::Gamma:
    case Code::Delta: wl.values = document_gaps(); break;
    case Code::Elias:
      wl.values = document_gaps();
      wl.b = 4;
      wl.s = 1.6;
      break;
    case Code::Bblock: {
      wl.values = document_gaps();
      uint64_t sum = 0;
      for (uint32_t x : wl.values) sum += x;
      // The sum of the gaps stands for the number of documents and kValues for the number of
      // postings, as N and f do in list_workload. The sum is near 65536 * 40, about 2.6 million,
      // so it fits an int.
      wl.b = BIO_Bblock_Init(static_cast<int>(sum), static_cast<int>(kValues));
      break;
    }
  }
  const BinaryBound bb(wl.b);
  // At 8 bytes a value the buffer has 524288 bytes. The encode benchmarks size their buffers by
  // it, and the decoders are given this full length, unused zero tail included.
  uint64_t bits = 64 * wl.values.size();  // generous: no code here is longer
  wl.coded.assign(bits / 8, 0);
  mem_bitio_state bs;
  BIO_Mem_Encode_Start(wl.coded.data(), static_cast<int32_t>(wl.coded.size()), &bs);
  {
    // The inner block ends the life of the writer before the stream is closed, so the cursor no
    // longer holds any state of its own when Encode_Done works on bs.
    MemBitWriter w(&bs);
    for (uint32_t x : wl.values) encode_one(w, code, x, wl, bb);
  }
  BIO_Mem_Encode_Done(&bs);
  return wl;
}

void finish(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}

// ---- encoders ---------------------------------------------------------------------

void BM_MemEncodeCursor(benchmark::State& state, Code code) {
  const Workload& wl = workload(code);
  const BinaryBound bb(wl.b);
  std::vector<uint8_t> buf(wl.coded.size());
  for (auto _ : state) {
    mem_bitio_state bs;
    BIO_Mem_Encode_Start(buf.data(), static_cast<int32_t>(buf.size()), &bs);
    {
      MemBitWriter w(&bs);
      for (uint32_t x : wl.values) encode_one(w, code, x, wl, bb);
    }
    BIO_Mem_Encode_Done(&bs);
    benchmark::DoNotOptimize(buf.data());
  }
  finish(state);
}

void BM_MemEncodeBIO(benchmark::State& state, Code code) {
  const Workload& wl = workload(code);
  std::vector<uint8_t> buf(wl.coded.size());
  for (auto _ : state) {
    mem_bitio_state bs;
    BIO_Mem_Encode_Start(buf.data(), static_cast<int32_t>(buf.size()), &bs);
    for (uint32_t x : wl.values) {
      switch (code) {
        case Code::Unary: BIO_Mem_Unary_Encode(x, &bs, nullptr); break;
        case Code::Binary: BIO_Mem_Binary_Encode(x, wl.b, &bs, nullptr); break;
        case Code::Gamma: BIO_Mem_Gamma_Encode(x, &bs, nullptr); break;
        case Code::Delta: BIO_Mem_Delta_Encode(x, &bs, nullptr); break;
        case Code::Elias: BIO_Mem_Elias_Encode(x, wl.b, wl.s, &bs, nullptr); break;
        case Code::Bblock: BIO_Mem_Bblock_Encode(x, wl.b, &bs, nullptr); break;
      }
    }
    BIO_Mem_Encode_Done(&bs);
    benchmark::DoNotOptimize(buf.data());
  }
  finish(state);
}

void BM_MemsEncodeCursor(benchmark::State& state, Code code) {
  const Workload& wl = workload(code);
  const BinaryBound bb(wl.b);
  std::vector<uint8_t> buf(wl.coded.size());
  for (auto _ : state) {
    mems_bitio_state bs;
    BIO_Mems_Encode_Start(buf.data(), 0, &bs);
    // The size goes in after the start call, which sets up the state, and before the cursor is
    // made from it.
    bs.Bytes = static_cast<uint32_t>(buf.size());
    {
      MemsBitWriter w(&bs);
      for (uint32_t x : wl.values) encode_one(w, code, x, wl, bb);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  finish(state);
}

// ---- decoders ---------------------------------------------------------------------

template <typename R>
uint32_t decode_one(R& r, Code code, const Workload& wl, const BinaryBound& bb) {
  switch (code) {
    case Code::Unary: return unary_decode(r, nullptr);
    case Code::Binary: return binary_decode(r, bb, nullptr);
    case Code::Gamma: return gamma_decode(r, nullptr);
    case Code::Delta: return delta_decode(r, nullptr);
    case Code::Elias: return elias_decode(r, wl.b, wl.s, nullptr);
    case Code::Bblock: return bblock_decode(r, bb, nullptr);
  }
  return 0;
}

// Compares the sum of the last decoded list with that of the input, outside the timed loop. A sum
// does not notice values that changed places. It needs 64 bits: 65536 values of up to 100000 can
// reach 6.5 billion, past the range of uint32_t.
void check(benchmark::State& state, uint64_t sum, const Workload& wl) {
  uint64_t want = 0;
  for (uint32_t x : wl.values) want += x;
  if (sum != want) state.SkipWithError("decoded values differ");
}

void BM_MemDecodeCursor(benchmark::State& state, Code code) {
  const Workload& wl = workload(code);
  const BinaryBound bb(wl.b);
  // The workload is const and shared, while the start call takes a pointer to writable bytes,
  // hence the copy, made once before the timing.
  std::vector<uint8_t> buf = wl.coded;
  uint64_t sum = 0;
  for (auto _ : state) {
    mem_bitio_state bs;
    BIO_Mem_Decode_Start(buf.data(), static_cast<int32_t>(buf.size()), &bs);
    MemBitReader r(&bs);
    sum = 0;
    for (size_t i = 0; i < kValues; i++) sum += decode_one(r, code, wl, bb);
    benchmark::DoNotOptimize(sum);
  }
  check(state, sum, wl);
  finish(state);
}

void BM_MemDecodeBIO(benchmark::State& state, Code code) {
  const Workload& wl = workload(code);
  std::vector<uint8_t> buf = wl.coded;
  uint64_t sum = 0;
  for (auto _ : state) {
    mem_bitio_state bs;
    BIO_Mem_Decode_Start(buf.data(), static_cast<int32_t>(buf.size()), &bs);
    sum = 0;
    for (size_t i = 0; i < kValues; i++) {
      switch (code) {
        case Code::Unary: sum += BIO_Mem_Unary_Decode(&bs, nullptr); break;
        case Code::Binary: sum += BIO_Mem_Binary_Decode(wl.b, &bs, nullptr); break;
        case Code::Gamma: sum += BIO_Mem_Gamma_Decode(&bs, nullptr); break;
        case Code::Delta: sum += BIO_Mem_Delta_Decode(&bs, nullptr); break;
        case Code::Elias: sum += BIO_Mem_Elias_Decode(wl.b, wl.s, &bs, nullptr); break;
        case Code::Bblock: sum += BIO_Mem_Bblock_Decode(wl.b, &bs, nullptr); break;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  check(state, sum, wl);
  finish(state);
}

void BM_MemsDecodeCursor(benchmark::State& state, Code code) {
  const Workload& wl = workload(code);
  const BinaryBound bb(wl.b);
  std::vector<uint8_t> buf = wl.coded;
  uint64_t sum = 0;
  for (auto _ : state) {
    mems_bitio_state bs;
    BIO_Mems_Decode_Start(buf.data(), 0, &bs);
    bs.Bytes = static_cast<uint32_t>(buf.size());
    MemsBitReader r(&bs);
    sum = 0;
    for (size_t i = 0; i < kValues; i++) sum += decode_one(r, code, wl, bb);
    benchmark::DoNotOptimize(sum);
  }
  check(state, sum, wl);
  finish(state);
}

// ---- one bit per loop turn, for comparison ------------------------------------------

// The memory byte stream read a bit at a time, state in locals, with the
// end-of-data check on every byte fetched.
struct BitAtATime {
  const uint8_t* pos;
  int32_t remaining;
  uint8_t buff = 0;
  uint8_t btg = 0;
  bool eof = false;

  // Hands out the bits of a byte from the highest down; btg is the number still unread in buff.
  // With buff = 0xA0 the calls return 1, 0, 1 and then five zeros, after which the next byte is
  // fetched.
  unsigned bit() {
    if (btg == 0) {
      if (remaining == 0) {
        // Past the end the stream reads as ones, because gamma() and bblock() count zeros until a
        // one comes and would not stop on zeros. The flag lets the caller tell these bits from
        // real ones.
        eof = true;
        return 1;
      }
      buff = *pos++;
      remaining--;
      btg = 8;
    }
    btg--;
    return (buff >> btg) & 1;
  }
  // The n zeros before the first one give the number of bits that follow it. For 00101, n is 2 and
  // x goes 1, 2, 5.
  uint32_t gamma() {
    uint32_t n = 0;
    while (!bit()) n++;
    uint32_t x = 1;
    while (n--) x = 2 * x + bit();
    return x;
  }
  // binary(b), then (m - 1) b by repeated addition; k and t are the
  // parameter's, worked out once for the list.
  uint32_t bblock(uint32_t b, int k, uint32_t t) {
    uint32_t m = 1;
    while (!bit()) m++;
    uint32_t x = 0;
    // A bound of 1 has no remainder bits. Without this test k = 0 and t = 0 would pass v >= t and
    // take a bit of the next code.
    if (b > 1) {
      uint32_t v = 0;
      for (int i = 0; i < k - 1; i++) v = 2 * v + bit();
      // The first t remainders are complete after k - 1 bits, the others take one more. When b is
      // a power of two, t is 0 and each remainder takes k bits.
      if (v >= t) v = 2 * v + bit() - t;
      x = v;
    }
    x += 1;
    while (--m) x += b;
    return x;
  }
};

void BM_MemDecodeBitAtATime(benchmark::State& state, Code code) {
  const Workload& wl = workload(code);
  uint64_t sum = 0;
  for (auto _ : state) {
    BitAtATime r{wl.coded.data(), static_cast<int32_t>(wl.coded.size())};
    sum = 0;
    // Any code other than gamma is read as bblock here, so only these two may be registered for
    // this benchmark.
    if (code == Code::Gamma) {
      for (size_t i = 0; i < kValues; i++) sum += r.gamma();
    } else {
      int k = ceillog_2(static_cast<int>(wl.b));
      uint32_t t = (1u << k) - wl.b;
      for (size_t i = 0; i < kValues; i++) sum += r.bblock(wl.b, k, t);
    }
    benchmark::DoNotOptimize(sum);
    if (r.eof) state.SkipWithError("ran off the data");
  }
  check(state, sum, wl);
  finish(state);
}

// ---- the inverted-list reader ---------------------------------------------------------

struct ListWorkload {
  // doc_sum adds up document numbers, not gaps. With N near 2.6 million the total is about 86
  // billion, so it needs 64 bits.
  uint32_t N = 0, f = 0;
  uint64_t doc_sum = 0, count_sum = 0;
  std::vector<uint8_t> bytes;
};

// A stem in one document in 40, over kValues postings, with in-document
// counts mostly small; `level` 1 holds no counts.
const ListWorkload& list_workload(uint32_t level) {
  static ListWorkload loads[4];
  ListWorkload& wl = loads[level];
  if (!wl.bytes.empty()) return wl;
  const std::vector<uint32_t> gaps = document_gaps();
  std::mt19937 rng(3);
  std::geometric_distribution<uint32_t> count(0.5);
  std::vector<uint32_t> counts(gaps.size());
  // At level 1 nothing is stored for the count, and the expected value is 1 for each posting, so
  // count_sum equals f.
  for (auto& c : counts) c = level >= 2 ? 1 + count(rng) : 1;
  uint64_t N = 0;
  for (uint32_t g : gaps) N += g;
  // N is the sum of the gaps, so the last posting falls in document N itself.
  wl.N = static_cast<uint32_t>(N);
  wl.f = static_cast<uint32_t>(gaps.size());
  // The reader is given N and f but no b, so the gaps have to be coded with the parameter that
  // follows from these two numbers.
  const BinaryBound bb(static_cast<uint32_t>(BIO_Bblock_Init(static_cast<int>(wl.N), static_cast<int>(wl.f))));
  wl.bytes.assign(16 * gaps.size(), 0);
  mem_bitio_state bs;
  BIO_Mem_Encode_Start(wl.bytes.data(), static_cast<int32_t>(wl.bytes.size()), &bs);
  {
    MemBitWriter w(&bs);
    uint64_t doc = 0;
    for (size_t i = 0; i < gaps.size(); i++) {
      bblock_encode(w, gaps[i], bb, nullptr);
      if (level >= 2) gamma_encode(w, counts[i], nullptr);
      doc += gaps[i];
      wl.doc_sum += doc;
      wl.count_sum += counts[i];
    }
  }
  BIO_Mem_Encode_Done(&bs);
  // Cuts the buffer to the bytes in use, since the reader is told the length. A Btg other than 8
  // means a byte is partly filled and counts too: 10 full bytes and Btg = 5 make 11.
  wl.bytes.resize(static_cast<size_t>(bs.Pos - bs.Base) + (bs.Btg != 8 ? 1 : 0));
  return wl;
}

void BM_InvfListReader(benchmark::State& state, uint32_t level) {
  const ListWorkload& wl = list_workload(level);
  uint64_t docs = 0, counts = 0;
  for (auto _ : state) {
    // The reader is made anew for each pass over the list, so its setup is part of the measured
    // time.
    InvfListReader r(wl.bytes.data(), wl.bytes.size(), wl.N, wl.f, level, "bench.invf");
    docs = counts = 0;
    uint32_t doc, count;
    while (r.next(&doc, &count)) {
      docs += doc;
      counts += count;
    }
    benchmark::DoNotOptimize(docs);
  }
  if (docs != wl.doc_sum || counts != wl.count_sum) state.SkipWithError("decoded postings differ");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * wl.f));
}

// The last line has no semicolon, so the one written after each use completes it.
#define CODES(BM)                              \
  BENCHMARK_CAPTURE(BM, Unary, Code::Unary);   \
  BENCHMARK_CAPTURE(BM, Binary, Code::Binary); \
  BENCHMARK_CAPTURE(BM, Gamma, Code::Gamma);   \
  BENCHMARK_CAPTURE(BM, Delta, Code::Delta);   \
  BENCHMARK_CAPTURE(BM, Elias, Code::Elias);   \
  BENCHMARK_CAPTURE(BM, Bblock, Code::Bblock)

CODES(BM_MemEncodeCursor);
CODES(BM_MemEncodeBIO);
CODES(BM_MemsEncodeCursor);
CODES(BM_MemDecodeCursor);
CODES(BM_MemDecodeBIO);
CODES(BM_MemsDecodeCursor);
BENCHMARK_CAPTURE(BM_MemDecodeBitAtATime, Gamma, Code::Gamma);
BENCHMARK_CAPTURE(BM_MemDecodeBitAtATime, Bblock, Code::Bblock);
BENCHMARK_CAPTURE(BM_InvfListReader, Level1, 1u);
BENCHMARK_CAPTURE(BM_InvfListReader, Level2, 2u);

}  // namespace

BENCHMARK_MAIN();
