#include "lib/huffman.h"

#include <cstring>
#include <utility>

#include "lib/le_io.h"
#include "lib/xmalloc.h"

namespace qv {

namespace {

// ---- construction ------------------------------------------------------------
//
// One work array H of 2 * num words. The upper half holds the leaves (first
// their frequencies, later their parent links, finally their depths); the
// lower half holds the heap of node indexes in H[0 .. h-1] (heap position p
// at H[p-1]) and the internal nodes, created at decreasing indexes so that
// the root ends at index 1 and every link points to a smaller index. The key
// of a heap entry e is H[e].

void sift_down(uint32_t* H, size_t p, size_t s) {
  size_t c = 2 * p;
  while (c <= s) {
    if (c < s && H[H[c]] < H[H[c - 1]]) c++;
    if (H[H[p - 1]] <= H[H[c - 1]]) break;
    std::swap(H[p - 1], H[c - 1]);
    p = c;
    c = 2 * c;
  }
}

void sift_up(uint32_t* H, size_t p) {
  while (p > 1 && H[H[p / 2 - 1]] > H[H[p - 1]]) {
    std::swap(H[p / 2 - 1], H[p - 1]);
    p /= 2;
  }
}

uint32_t take_head(uint32_t* H, size_t* h) {
  uint32_t head = H[0];
  (*h)--;
  H[0] = H[*h];
  sift_down(H, 1, *h);
  return head;
}

// Brings every leaf depth in H[num .. 2num-1] down to MAX_HUFFCODE_LEN while
// keeping the code complete. On the counts per depth, repeatedly take two
// sibling leaves at the deepest level, make their parent a leaf, and hang
// one of them beside the deepest leaf that is at least two levels higher
// (which becomes an internal node). Then the symbols are given the new
// lengths in order of their old depths, deepest first, ties by symbol
// number. False when no such leaf exists or memory runs out.
bool limit_code_lengths(uint32_t* H, size_t num, uint32_t max_depth) {
  const size_t levels = static_cast<size_t>(max_depth) + 1;
  XBuffer<uint32_t> work;
  if (!work.allocate(2 * levels)) return false;
  uint32_t* bits = work.get();
  uint32_t* cursor = work.get() + levels;
  std::memset(bits, 0, levels * sizeof(uint32_t));
  for (size_t i = 0; i < num; i++) {
    if (H[num + i] != 0) bits[H[num + i]]++;
  }
  // cursor[d]: rank, counted from the deepest, of the first leaf of depth d.
  uint32_t rank = 0;
  for (size_t d = levels - 1; d >= 1; d--) {
    cursor[d] = rank;
    rank += bits[d];
  }
  for (size_t i = levels - 1; i > static_cast<size_t>(MAX_HUFFCODE_LEN); i--) {
    while (bits[i] > 0) {
      size_t j = i - 2;
      while (j > 0 && bits[j] == 0) j--;
      if (j == 0) return false;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  // New lengths by rank: the first bits[31] ranks get 31, and so on.
  uint32_t rank_end[MAX_HUFFCODE_LEN + 1];
  uint32_t end = 0;
  for (int l = MAX_HUFFCODE_LEN; l >= 1; l--) {
    end += bits[l];
    rank_end[l] = end;
  }
  for (size_t i = 0; i < num; i++) {
    uint32_t d = H[num + i];
    if (d == 0) continue;
    uint32_t r = cursor[d]++;
    int l = MAX_HUFFCODE_LEN;
    while (r >= rank_end[l]) l--;
    H[num + i] = static_cast<uint32_t>(l);
  }
  return true;
}

// Code lengths of all symbols into H[num .. 2num-1]; nonzero is the number
// of symbols with a nonzero frequency (at least 2).
bool build_code_lengths(uint32_t* H, size_t num, size_t nonzero) {
  size_t h = nonzero;
  for (size_t p = h / 2; p >= 1; p--) sift_down(H, p, h);
  while (h > 1) {
    uint32_t m1 = take_head(H, &h);
    uint32_t m2 = take_head(H, &h);
    uint32_t parent = static_cast<uint32_t>(h + 1);
    H[parent] = H[m1] + H[m2];  // wraps if the total passes 2^32
    H[m1] = H[m2] = parent;
    H[h] = parent;
    h++;
    sift_up(H, h);
  }
  // Depths follow the links; zero-frequency leaves still hold 0, whose
  // "depth" -1 + 1 makes their length 0.
  H[0] = 0xFFFFFFFFu;
  H[1] = 0;
  uint32_t max_depth = 0;
  for (size_t i = 2; i < 2 * num; i++) {
    H[i] = H[H[i]] + 1;
    if (i >= num && H[i] > max_depth) max_depth = H[i];
  }
  if (max_depth > static_cast<uint32_t>(MAX_HUFFCODE_LEN)) return limit_code_lengths(H, num, max_depth);
  return true;
}

void release_clens(huff_data* data) {
  if (data->clens) Xfree(data->clens);
  data->clens = nullptr;
}

// min_code from lencount: the longest codes start at 0.
void fill_min_codes(huff_data* data) {
  std::memset(data->min_code, 0, sizeof data->min_code);
  for (int l = data->maxcodelen - 1; l >= 0; l--) {
    data->min_code[l] = (data->min_code[l + 1] + static_cast<uint32_t>(data->lencount[l + 1])) / 2;
  }
}

}  // namespace

huff_data* Generate_Huffman_Data(int num, const uint32_t* freqs, huff_data* data, uint32_t* mem) {
  if (num < 0) return nullptr;
  const size_t n = static_cast<size_t>(num);
  huff_data* allocated = nullptr;
  if (!data) {
    allocated = static_cast<huff_data*>(Xmalloc(sizeof(huff_data)));
    if (!allocated) return nullptr;
    data = allocated;
  }
  data->clens = static_cast<uint8_t*>(Xmalloc(n ? n : 1));
  XBuffer<uint32_t> work;
  if (!data->clens || !work.allocate(2 * n)) {
    release_clens(data);
    if (allocated) Xfree(allocated);
    return nullptr;
  }
  uint32_t* H = work.get();

  std::memset(H, 0, n * sizeof(uint32_t));
  size_t nonzero = 0;
  size_t only = 0;
  for (size_t i = 0; i < n; i++) {
    H[n + i] = freqs[i];
    if (freqs[i] != 0) {
      H[nonzero++] = static_cast<uint32_t>(n + i);
      only = i;
    }
  }
  if (nonzero == 1) {
    std::memset(H + n, 0, n * sizeof(uint32_t));
    H[n + only] = 1;
  } else if (nonzero >= 2 && !build_code_lengths(H, n, nonzero)) {
    release_clens(data);
    if (allocated) Xfree(allocated);
    return nullptr;
  }

  std::memset(data->lencount, 0, sizeof data->lencount);
  data->maxcodelen = 0;
  data->mincodelen = 100;
  for (size_t i = 0; i < n; i++) {
    uint32_t len = nonzero == 0 ? 0 : H[n + i];
    data->clens[i] = static_cast<uint8_t>(len);
    if (len == 0) continue;
    int l = static_cast<int>(len);
    if (l > data->maxcodelen) data->maxcodelen = l;
    if (l < data->mincodelen) data->mincodelen = l;
    data->lencount[l]++;
  }
  if (data->maxcodelen == 0) {
    data->num_codes = 0;
    std::memset(data->min_code, 0, sizeof data->min_code);
  } else {
    data->num_codes = num;
    fill_min_codes(data);
  }
  if (mem) *mem += static_cast<uint32_t>(n) + (allocated ? static_cast<uint32_t>(sizeof(huff_data)) : 0);
  return data;
}

uint32_t* Generate_Huffman_Codes(const huff_data* data, uint32_t* mem) {
  if (!data) return nullptr;
  size_t n = data->num_codes > 0 ? static_cast<size_t>(data->num_codes) : 0;
  auto* codes = static_cast<uint32_t*>(Xmalloc(n ? n * sizeof(uint32_t) : 1));
  if (!codes) return nullptr;
  uint32_t mc[32];
  std::memcpy(mc, data->min_code, sizeof mc);
  for (size_t i = 0; i < n; i++) {
    int l = data->clens[i];
    if (l != 0) codes[i] = mc[l]++;
  }
  if (mem) *mem += static_cast<uint32_t>(4 * n);
  return codes;
}

uint32_t** Generate_Huffman_Vals(const huff_data* data, uint32_t* mem) {
  if (!data) return nullptr;
  size_t n = data->num_codes > 0 ? static_cast<size_t>(data->num_codes) : 0;
  auto** vals = static_cast<uint32_t**>(Xmalloc(32 * sizeof(uint32_t*)));
  if (!vals) return nullptr;
  // One spare slot: a one-symbol code has the single code 0, and a stray 1
  // bit in a damaged stream then lands inside the array, on the symbol
  // again (never on a symbol that has no code).
  auto* symbols = static_cast<uint32_t*>(Xmalloc((n + 1) * sizeof(uint32_t)));
  if (!symbols) {
    Xfree(vals);
    return nullptr;
  }
  std::memset(symbols, 0, (n + 1) * sizeof(uint32_t));
  for (int l = 0; l < 32; l++) vals[l] = nullptr;
  vals[0] = symbols;
  uint32_t* next[32] = {};
  if (n != 0) {
    for (int l = 1; l <= data->maxcodelen; l++) vals[l] = vals[l - 1] + data->lencount[l - 1];
    for (int l = 0; l <= data->maxcodelen; l++) next[l] = vals[l];
    for (size_t i = 0; i < n; i++) {
      int l = data->clens[i];
      if (l != 0) *next[l]++ = static_cast<uint32_t>(i);
    }
    if (next[data->maxcodelen] == symbols + 1) symbols[1] = symbols[0];
  }
  if (mem) *mem += static_cast<uint32_t>(4 * n + 128);
  return vals;
}

namespace {

// Fills the 2^k entries of the first-level table of a canonical code whose
// first codes, aligned to the top of 32 bits, are `limit` (0 past the
// longest): entry p holds the length l of the codes that the k-bit prefix p
// begins and, where every window of the prefix holds the same code (one of
// l <= k bits, and even the smallest window reaches the first code of its
// length), 32 | settled(l, lo) << 6, lo being that smallest window;
// settled gives UINT32_MAX for a code the entry cannot hold.
template <typename Settled>
void fill_prefix_table(uint32_t* table, int k, const uint64_t* limit, Settled&& settled) {
  const uint64_t span = uint64_t{1} << (32 - k);
  for (uint64_t p = 0; p < (uint64_t{1} << k); p++) {
    const uint64_t lo = p * span;
    const uint64_t hi = lo + span - 1;
    int l = 1;
    while (hi < limit[l]) l++;
    uint32_t entry = static_cast<uint32_t>(l);
    if (l <= k && lo >= limit[l]) {
      const uint32_t payload = settled(l, lo);
      if (payload != UINT32_MAX) entry |= 32 | payload << 6;
    }
    table[p] = entry;
  }
}

}  // namespace

bool Generate_Huffman_Decoder(const huff_data* data, huff_decoder* dec, uint32_t* mem) {
  if (!data || data->num_codes <= 0 || data->maxcodelen < 1 || data->maxcodelen > MAX_HUFFCODE_LEN)
    return false;
  // 2^11 four-byte entries stay in the first-level cache and settle the
  // frequent codes of a skewed vocabulary in one lookup.
  constexpr int kTableBits = 11;
  constexpr uint32_t kMaxSettledSymbol = (uint32_t{1} << 26) - 1;
  const int max = data->maxcodelen;
  const int k = max < kTableBits ? max : kTableBits;
  uint32_t** vals = Generate_Huffman_Vals(data, nullptr);
  if (!vals) return false;
  dec->vals.reset(vals);
  if (!dec->table.allocate(size_t{1} << k)) return false;
  dec->table_bits = k;
  std::memcpy(dec->min_code, data->min_code, sizeof dec->min_code);
  for (int l = 0; l <= 32; l++) {
    dec->limit[l] = (l >= 1 && l <= max) ? uint64_t{data->min_code[l]} << (32 - l) : 0;
  }
  fill_prefix_table(dec->table.get(), k, dec->limit, [&](int l, uint64_t lo) {
    const uint32_t symbol = vals[l][(lo >> (32 - l)) - data->min_code[l]];
    return symbol <= kMaxSettledSymbol ? symbol : UINT32_MAX;
  });
  if (mem) *mem += static_cast<uint32_t>(4 * static_cast<size_t>(data->num_codes) + 128 + (4u << k));
  return true;
}

double Calculate_Huffman_Size(int num, const uint32_t* freqs, const uint32_t* counts) {
  huff_data local;
  if (!Generate_Huffman_Data(num, freqs, &local, nullptr)) return -1.0;
  double total = 0.0;
  for (int i = 0; i < num; i++) {
    // 32-bit signed product, wrapping as the stored arithmetic does.
    uint32_t product = static_cast<uint32_t>(local.clens[i]) * counts[i];
    total += static_cast<int32_t>(product);
  }
  release_clens(&local);
  return total;
}

int Write_Huffman_Data(FILE* f, const huff_data* data) {
  le::Writer w;
  w.i32(data->num_codes).i32(data->mincodelen).i32(data->maxcodelen);
  if (data->num_codes > 0) {
    if (data->mincodelen < 1 || data->mincodelen > data->maxcodelen || data->maxcodelen > MAX_HUFFCODE_LEN)
      return -1;
    for (int l = data->mincodelen; l <= data->maxcodelen; l++) w.i32(data->lencount[l]);
    for (int l = 0; l <= data->maxcodelen; l++) w.u32(data->min_code[l]);
  }
  if (!w.write(f)) return -1;
  if (data->num_codes > 0) {
    size_t n = static_cast<size_t>(data->num_codes);
    if (std::fwrite(data->clens, 1, n, f) != n) return -1;
  }
  return 0;
}

namespace {

// True when the lengths, counts and first codes of a record read from a
// file describe one complete prefix code (or the one-symbol code), so that
// the tables built from it are safe to index.
bool valid_record(const huff_data* d) {
  // Four tallies, one per symbol in turn, so that runs of one length do not
  // wait on a single counter; length 0 is tallied and ignored.
  int32_t tally[4][32] = {};
  size_t n = static_cast<size_t>(d->num_codes);
  const uint8_t* clens = d->clens;
  const unsigned lo = static_cast<unsigned>(d->mincodelen), hi = static_cast<unsigned>(d->maxcodelen);
  unsigned out_of_range = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t j = 0; j < 4; j++) {
      const unsigned l = clens[i + j];
      out_of_range |= l != 0 && (l < lo || l > hi);
      tally[j][l & 31]++;
    }
  }
  for (; i < n; i++) {
    const unsigned l = clens[i];
    out_of_range |= l != 0 && (l < lo || l > hi);
    tally[0][l & 31]++;
  }
  if (out_of_range) return false;
  int32_t counted[32] = {};
  for (int l = 1; l < 32; l++) counted[l] = tally[0][l] + tally[1][l] + tally[2][l] + tally[3][l];
  if (counted[d->mincodelen] == 0 || counted[d->maxcodelen] == 0) return false;
  uint64_t kraft = 0;  // in units of 2^-maxcodelen
  uint64_t symbols = 0;
  for (int l = 1; l <= d->maxcodelen; l++) {
    if (counted[l] != d->lencount[l]) return false;
    kraft += static_cast<uint64_t>(counted[l]) << (d->maxcodelen - l);
    symbols += static_cast<uint64_t>(counted[l]);
  }
  bool single = symbols == 1 && d->maxcodelen == 1;
  if (!single && kraft != (uint64_t{1} << d->maxcodelen)) return false;
  huff_data expected;
  expected.maxcodelen = d->maxcodelen;
  std::memcpy(expected.lencount, d->lencount, sizeof expected.lencount);
  fill_min_codes(&expected);
  return std::memcmp(expected.min_code, d->min_code, (d->maxcodelen + 1) * sizeof(uint32_t)) == 0;
}

// The two readers differ only in how bytes are read: read(ptr, n) is true
// when all n bytes arrived.
template <class ReadExact>
int read_huffman_record(ReadExact read, huff_data* data, uint32_t* mem, uint32_t* disk) {
  data->clens = nullptr;
  std::memset(data->lencount, 0, sizeof data->lencount);
  std::memset(data->min_code, 0, sizeof data->min_code);

  unsigned char header[12];
  if (!read(header, sizeof header)) return -1;
  le::Reader r(header, sizeof header);
  data->num_codes = r.i32();
  data->mincodelen = r.i32();
  data->maxcodelen = r.i32();
  uint32_t consumed = sizeof header;
  if (data->num_codes < 0) return -1;
  if (data->num_codes == 0) {
    if (disk) *disk += consumed;
    return 0;
  }
  if (data->mincodelen < 1 || data->mincodelen > data->maxcodelen || data->maxcodelen > MAX_HUFFCODE_LEN)
    return -1;

  unsigned char tables[4 * 64];
  size_t counts = static_cast<size_t>(data->maxcodelen - data->mincodelen + 1);
  size_t firsts = static_cast<size_t>(data->maxcodelen + 1);
  if (!read(tables, 4 * (counts + firsts))) return -1;
  le::Reader t(tables, 4 * (counts + firsts));
  for (int l = data->mincodelen; l <= data->maxcodelen; l++) data->lencount[l] = t.i32();
  for (int l = 0; l <= data->maxcodelen; l++) data->min_code[l] = t.u32();
  consumed += static_cast<uint32_t>(4 * (counts + firsts));

  // The lengths arrive in slices so that a damaged count does not make us
  // allocate far more than the file holds before the short read shows.
  const size_t n = static_cast<size_t>(data->num_codes);
  const size_t slice = size_t{1} << 20;
  struct Pending {
    uint8_t* p = nullptr;
    ~Pending() {
      if (p) Xfree(p);
    }
  } clens;
  size_t have = 0;
  while (have < n) {
    size_t want = n - have < slice ? n - have : slice;
    auto* grown = static_cast<uint8_t*>(Xrealloc(clens.p, have + want));
    if (!grown) return -1;
    clens.p = grown;
    if (!read(clens.p + have, want)) return -1;
    have += want;
  }
  data->clens = clens.p;
  if (!valid_record(data)) {
    data->clens = nullptr;
    return -1;
  }
  clens.p = nullptr;  // the record owns it now
  consumed += static_cast<uint32_t>(n);
  if (mem) *mem += static_cast<uint32_t>(n);
  if (disk) *disk += consumed;
  return 0;
}

}  // namespace

int Read_Huffman_Data(FILE* f, huff_data* data, uint32_t* mem, uint32_t* disk) {
  return read_huffman_record([f](void* p, size_t n) { return std::fread(p, 1, n, f) == n; }, data, mem,
                             disk);
}

int F_Read_Huffman_Data(File* f, huff_data* data, uint32_t* mem, uint32_t* disk) {
  return read_huffman_record([f](void* p, size_t n) { return Fread(p, 1, n, f) == n; }, data, mem, disk);
}

int M_Read_Huffman_Data(const unsigned char** p, const unsigned char* end, huff_data* data, uint32_t* mem,
                        uint32_t* disk) {
  const unsigned char* at = *p;
  auto read = [&at, end](void* dst, size_t n) {
    if (static_cast<size_t>(end - at) < n) return false;
    std::memcpy(dst, at, n);
    at += n;
    return true;
  };
  if (read_huffman_record(read, data, mem, disk) != 0) return -1;
  *p = at;
  return 0;
}

bool Generate_Huffman_Rank_Decoder(const huff_data* data, huff_rank_decoder* dec, int table_bits) {
  if (!data || data->num_codes <= 0 || data->maxcodelen < 1 || data->maxcodelen > MAX_HUFFCODE_LEN ||
      table_bits < 1 || table_bits > 16)
    return false;
  const int max = data->maxcodelen;
  const int k = max < table_bits ? max : table_bits;
  if (!dec->table.allocate(size_t{1} << k)) return false;
  dec->table_bits = k;
  dec->maxcodelen = max;
  std::memcpy(dec->min_code, data->min_code, sizeof dec->min_code);
  uint32_t rank = 0;
  for (int l = 0; l <= 32; l++) {
    dec->first_rank[l] = rank;
    if (l >= 1 && l <= max) rank += static_cast<uint32_t>(data->lencount[l]);
    dec->limit[l] = (l >= 1 && l <= max) ? uint64_t{data->min_code[l]} << (32 - l) : 0;
  }
  dec->num_codes = rank;
  // The ranks of codes of at most 16 bits are below 2^16 and fit the entry.
  fill_prefix_table(dec->table.get(), k, dec->limit, [&](int l, uint64_t lo) {
    return dec->first_rank[l] + static_cast<uint32_t>((lo >> (32 - l)) - data->min_code[l]);
  });
  return true;
}

uint32_t Huffman_Rank_Of_Symbol(const huff_data* data, const huff_rank_decoder& dec, uint32_t symbol) {
  const int l = data->clens[symbol];
  uint32_t before = 0;
  for (uint32_t i = 0; i < symbol; i++) before += data->clens[i] == l;
  return dec.first_rank[l] + before;
}

void Free_Huffman_Data(huff_data* data) {
  if (data) release_clens(data);
}

void Free_Huffman_Vals(uint32_t** vals) {
  if (!vals) return;
  if (vals[0]) Xfree(vals[0]);
  Xfree(vals);
}

void HuffDataRelease::operator()(huff_data* d) const {
  if (!d) return;
  release_clens(d);
  Xfree(d);
}

void HuffCodesRelease::operator()(uint32_t* codes) const {
  if (codes) Xfree(codes);
}

}  // namespace qv
