// Order-preserving minimal perfect hash over a list of length-prefixed
// strings (str255): the key at position k of the list hashes to k.
//
// Every key is an edge joining three of n vertices. The three vertices are
// three sums (modulo n) of random table entries, one entry per byte of the
// key: the table is chosen by the byte's rank among the byte values that
// occur in the keys, the row by the byte's position, starting at row
// (length - 1) mod MAX_L and wrapping after MAX_L rows. The tables are drawn
// again until the 3-hypergraph peels completely (it is acyclic); then each
// vertex gets a value g such that the exclusive or of the g values of a
// key's three vertices is the key's position.
//
// Stored form, after the file's magic number; all integers 32-bit
// little-endian:
//   MAX_L, MAX_N (n), MAX_M (number of keys), MAX_CH (occurring bytes)
//   translate    256 bytes: the rank of each byte value (0 where none)
//   g            n + 1 values; the last repeats the one before it
//   tb           for each rank c from 0, for each row l from 0: tb0 tb1 tb2
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace qv {

struct tb_entry {
  int32_t tb0, tb1, tb2;  // each in 0 to n - 1
};

struct perf_hash_data {
  int32_t MAX_L;   // rows of each character table, 1 to 256
  int32_t MAX_N;   // n, vertices 0 to n - 1
  int32_t MAX_M;   // number of keys
  int32_t MAX_CH;  // number of byte values that occur in the keys, 0 to 256
  unsigned char* translate;  // 256 ranks
  int32_t* g;                // n + 1 vertex values
  // Entry (c, l) at c * MAX_L + l. In memory there is always at least one
  // rank (all zeros when MAX_CH is 0), so any stem can be hashed.
  tb_entry* tb;
};

// Releases a record from gen_hash_func or read_perf_hash_data (null is fine).
void free_perf_hash(perf_hash_data* phd);

struct PerfHashFree {
  void operator()(perf_hash_data* phd) const { free_perf_hash(phd); }
};
using PerfHashPtr = std::unique_ptr<perf_hash_data, PerfHashFree>;

// The number of vertices for `num` keys: floor(1.23 num + 1), but at least 7
// for 2 to 4 keys (3 to 5 vertices can never hold an acyclic hypergraph of
// that many edges with three distinct vertices each); -1 when too large.
int32_t perf_hash_vertex_count(int32_t num);

// Builds the function over `keys[0..num)`. `r` seeds the generator; a value
// below 1 takes the current time in seconds. Null when memory runs out.
// Gives up with a fatal error (after listing the keys on the error stream)
// when 50 drawings of the tables yield no acyclic hypergraph, and with
// another when the finished function fails to map some key to its position.
perf_hash_data* gen_hash_func(int32_t num, const unsigned char* const* keys, int32_t r);

// Writes the stored form from the current position; the number of bytes
// written, or -1 when the stream refused some.
long write_perf_hash_data(FILE* f, const perf_hash_data* phd);

// Reads the stored form from the current position. A short read or values
// that do not describe a usable function are fatal errors naming
// `file_name`; null when memory runs out.
perf_hash_data* read_perf_hash_data(FILE* f, const char* file_name = nullptr);

// The position of `s` among the keys; for a string that is not a key, some
// value from 0 to MAX_M - 1 (0 when there are no keys). Allocates nothing.
inline int perf_hash(const perf_hash_data* phd, const unsigned char* s) {
  const uint32_t n = static_cast<uint32_t>(phd->MAX_N);
  const int rows = phd->MAX_L;
  const int len = s[0];
  uint32_t h0 = 0, h1 = 0, h2 = 0;
  if (len != 0) {
    const tb_entry* const tb = phd->tb;
    const unsigned char* const translate = phd->translate;
    // The rows usually outnumber a stem's bytes: no division then.
    int row = len - 1;
    if (row >= rows) row %= rows;
    for (int i = 1; i <= len; i++) {
      const tb_entry& t = tb[translate[s[i]] * rows + row];
      h0 += static_cast<uint32_t>(t.tb0);
      if (h0 >= n) h0 -= n;
      h1 += static_cast<uint32_t>(t.tb1);
      if (h1 >= n) h1 -= n;
      h2 += static_cast<uint32_t>(t.tb2);
      if (h2 >= n) h2 -= n;
      if (++row == rows) row = 0;
    }
  }
  // Three distinct vertices, chosen as the generation chose them.
  if (h1 == h0 && ++h1 == n) h1 = 0;
  if (h2 == h1) {
    if (++h2 == n) h2 = 0;
    if (h2 == h0 && ++h2 == n) h2 = 0;
  } else if (h2 == h0) {
    if (++h2 == n) h2 = 0;
    if (h2 == h1 && ++h2 == n) h2 = 0;
  }
  const int32_t* const g = phd->g;
  int32_t v = g[h0] ^ g[h1] ^ g[h2];
  return v >= 0 && v < phd->MAX_M ? v : 0;
}

}  // namespace qv
