#include "lib/perf_hash.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "lib/filestats.h"
#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"
#include "lib/random.h"
#include "lib/xmalloc.h"

namespace qv {

namespace {

constexpr int MAX_ATTEMPTS = 50;
constexpr size_t FIRST_STACK_FRAMES = 256;

// A record with its arrays allocated (g and tb zeroed); null when memory
// runs out.
perf_hash_data* new_record(int32_t rows, int32_t n, int32_t m, int32_t ranks) {
  auto* phd = static_cast<perf_hash_data*>(Xmalloc(sizeof(perf_hash_data)));
  if (!phd) return nullptr;
  phd->MAX_L = rows;
  phd->MAX_N = n;
  phd->MAX_M = m;
  phd->MAX_CH = ranks;
  size_t tables = static_cast<size_t>(ranks > 0 ? ranks : 1) * static_cast<size_t>(rows);
  phd->translate = static_cast<unsigned char*>(Xmalloc(256));
  phd->g = static_cast<int32_t*>(Xmalloc((static_cast<size_t>(n) + 1) * sizeof(int32_t)));
  phd->tb = static_cast<tb_entry*>(Xmalloc(tables * sizeof(tb_entry)));
  if (!phd->translate || !phd->g || !phd->tb) {
    free_perf_hash(phd);
    return nullptr;
  }
  std::memset(phd->translate, 0, 256);
  std::memset(phd->g, 0, (static_cast<size_t>(n) + 1) * sizeof(int32_t));
  std::memset(phd->tb, 0, tables * sizeof(tb_entry));
  return phd;
}

// The work data of one generation. Vertices are numbered 1 to n and keys 1
// to S here; incidence x (x in 1 .. 3M - 1, M = S + 1) belongs to key x mod M,
// and 0 ends a list.
struct Generation {
  int32_t S = 0, n = 0, M = 0;
  XBuffer<int32_t> NODEa, NODEb, NODEc;  // per key
  XBuffer<int32_t> FIRST;                // per vertex: head of its incidence list
  XBuffer<int32_t> NEXT;                 // per incidence
  XBuffer<unsigned char> key_mark, vertex_mark;
  XBuffer<int32_t> removed;  // keys in the order they were peeled
  int32_t removed_count = 0;
  struct Frame {
    int32_t key, vertex, state;
  };
  XBuffer<Frame> Stack;

  bool allocate() {
    size_t keys = static_cast<size_t>(S) + 1, vertices = static_cast<size_t>(n) + 1;
    return NODEa.allocate(keys) && NODEb.allocate(keys) && NODEc.allocate(keys) &&
           FIRST.allocate(vertices) && NEXT.allocate(3 * keys) && key_mark.allocate(keys) &&
           vertex_mark.allocate(vertices) && removed.allocate(keys) &&
           Stack.allocate(FIRST_STACK_FRAMES);
  }

  int32_t key_of(int32_t incidence) const { return incidence % M; }

  // The incidence of a vertex whose list holds exactly one, else 0.
  int32_t single(int32_t v) const {
    int32_t x = FIRST[v];
    return x != 0 && NEXT[x] == 0 ? x : 0;
  }

  void link(int32_t v, int32_t incidence) {
    NEXT[incidence] = FIRST[v];
    FIRST[v] = incidence;
  }

  // Unlinks the first incidence of key e from u's list.
  void unlink(int32_t u, int32_t e) {
    int32_t* at = &FIRST[u];
    while (*at != 0 && key_of(*at) != e) at = &NEXT[*at];
    if (*at != 0) *at = NEXT[*at];
  }

  // Removes key e through vertex v, then every key that this leaves alone
  // on one of e's other vertices, depth first. A frame's state is the
  // position (1 to 3 for a, b, c) of the next vertex whose single incidence
  // it looks at, 0 before the key itself is removed. False when the stack
  // cannot grow.
  bool peel(int32_t e, int32_t v) {
    size_t depth = 0;
    Stack[depth++] = Frame{e, v, 0};
    while (depth != 0) {
      Frame& top = Stack[depth - 1];
      const int32_t key = top.key, vertex = top.vertex;
      const int32_t nodes[3] = {NODEa[key], NODEb[key], NODEc[key]};
      if (top.state == 0) {
        key_mark[key] = 1;
        removed[removed_count++] = key;
        for (int32_t u : nodes)
          if (u != vertex) unlink(u, key);
        top.state = 1;
      }
      int position = top.state - 1;
      while (position < 3 && nodes[position] == vertex) position++;
      if (position == 3) {
        depth--;
        continue;
      }
      top.state = position + 2;
      const int32_t u = nodes[position];
      const int32_t f = key_of(single(u));
      if (key_mark[f]) continue;
      if (depth == Stack.size() && !Stack.resize(2 * Stack.size())) return false;
      Stack[depth++] = Frame{f, u, 0};
    }
    return true;
  }
};

int32_t wrap_next(int32_t x, int32_t n) { return x + 1 > n ? 1 : x + 1; }

[[noreturn]] void no_acyclic_graph(int32_t num, const unsigned char* const* keys) {
  std::fprintf(stderr, "Current words: (%d)\n", num);
  for (int32_t i = 0; i < num; i++)
    std::fprintf(stderr, "%d) %.*s\n", i, static_cast<int>(keys[i][0]),
                 reinterpret_cast<const char*>(keys[i] + 1));
  std::fputs("\n", stderr);
  std::fflush(stderr);
  FatalError(1,
             "Unable to generate the perfect hash function. This is probably because there "
             "aren't enough words");
}

const char* shown_name(const char* file_name) { return file_name ? file_name : "hash data"; }

[[noreturn]] void hash_truncated(const char* file_name) {
  FatalError(1, "Unexpected end of file in \"%s\"", shown_name(file_name));
}

[[noreturn]] void hash_corrupt(const char* file_name) {
  FatalError(1, "Corrupt hash function in \"%s\"", shown_name(file_name));
}

}  // namespace

void free_perf_hash(perf_hash_data* phd) {
  if (!phd) return;
  if (phd->translate) Xfree(phd->translate);
  if (phd->g) Xfree(phd->g);
  if (phd->tb) Xfree(phd->tb);
  Xfree(phd);
}

int32_t perf_hash_vertex_count(int32_t num) {
  double n = num * 1.23 + 1.0;
  if (num < 0 || n >= 2147483647.0) return -1;
  int32_t vertices = static_cast<int32_t>(n);
  if (num >= 2 && vertices < 7) vertices = 7;
  return vertices;
}

perf_hash_data* gen_hash_func(int32_t num, const unsigned char* const* keys, int32_t r) {
  // Character ranks, in increasing byte order.
  bool occurs[256] = {};
  for (int32_t i = 0; i < num; i++)
    for (int j = 1; j <= keys[i][0]; j++) occurs[keys[i][j]] = true;
  unsigned char translate[256] = {};
  int32_t ranks = 0;
  for (int c = 0; c < 256; c++)
    if (occurs[c]) translate[c] = static_cast<unsigned char>(ranks++);

  int32_t rows = 1;
  for (int32_t i = 1; i < num; i++) {
    int32_t shared = prefixlen(keys[i - 1], keys[i]) + 1;
    if (shared > rows) rows = shared;
  }

  int32_t seed[2] = {r >= 1 ? r : static_cast<int32_t>(std::time(nullptr)), 0};

  const int32_t n = perf_hash_vertex_count(num);
  if (n < 0) return nullptr;
  PerfHashPtr phd(new_record(rows, n, num, ranks));
  if (!phd) return nullptr;
  std::memcpy(phd->translate, translate, 256);
  Generation work;
  work.S = num;
  work.n = n;
  work.M = num + 1;
  if (!work.allocate()) return nullptr;

  tb_entry* const tb = phd->tb;
  int32_t* const g = phd->g;  // vertex v at g[v] until the end
  int attempts = 0;
  for (;;) {
    for (int32_t c = 0; c < ranks; c++) {
      for (int32_t l = 0; l < rows; l++) {
        tb_entry& t = tb[c * rows + l];
        t.tb0 = irandm(seed) % n;
        t.tb1 = irandm(seed) % n;
        t.tb2 = irandm(seed) % n;
      }
    }

    for (int32_t i = 1; i <= num; i++) {
      const unsigned char* key = keys[i - 1];
      const int len = key[0];
      int32_t row = len > 0 ? (len - 1) % rows : 0;
      // Each sum stays below n, so adding an entry stays below 2^32.
      const uint32_t un = static_cast<uint32_t>(n);
      uint32_t s0 = 0, s1 = 0, s2 = 0;
      for (int j = 1; j <= len; j++) {
        const tb_entry& t = tb[translate[key[j]] * rows + row];
        s0 = (s0 + static_cast<uint32_t>(t.tb0)) % un;
        s1 = (s1 + static_cast<uint32_t>(t.tb1)) % un;
        s2 = (s2 + static_cast<uint32_t>(t.tb2)) % un;
        if (++row == rows) row = 0;
      }
      int32_t a = static_cast<int32_t>(s0) + 1, b = static_cast<int32_t>(s1) + 1,
              c = static_cast<int32_t>(s2) + 1;
      if (b == a) b = wrap_next(a, n);
      if (c == a) c = wrap_next(c, n);
      if (c == b) {
        c = wrap_next(c, n);
        if (c == a) c = wrap_next(c, n);
      }
      work.NODEa[i] = a;
      work.NODEb[i] = b;
      work.NODEc[i] = c;
    }

    if (++attempts > MAX_ATTEMPTS) no_acyclic_graph(num, keys);

    std::memset(work.FIRST.get(), 0, (static_cast<size_t>(n) + 1) * sizeof(int32_t));
    const int32_t M = work.M;
    for (int32_t i = 1; i <= num; i++) {
      work.link(work.NODEa[i], i);
      work.link(work.NODEb[i], M + i);
      work.link(work.NODEc[i], 2 * M + i);
      work.key_mark[i] = 0;
    }

    // Key 0 stands for "no single incidence" and is never peeled.
    work.removed_count = 0;
    work.key_mark[0] = 1;
    for (int32_t v = 1; v <= n; v++) {
      int32_t e = work.key_of(work.single(v));
      if (!work.key_mark[e] && !work.peel(e, v)) return nullptr;
    }
    if (work.removed_count == num) break;
  }

  // Values in the reverse order of peeling: a key's peeling vertex is still
  // free when its turn comes, since no key peeled later touches it.
  std::memset(work.vertex_mark.get(), 0, static_cast<size_t>(n) + 1);
  for (int32_t k = work.removed_count - 1; k >= 0; k--) {
    const int32_t e = work.removed[k];
    const int32_t nodes[3] = {work.NODEa[e], work.NODEb[e], work.NODEc[e]};
    int32_t x = 0, free_vertex = 0;
    for (int32_t u : nodes) {
      if (work.vertex_mark[u]) {
        x ^= g[u];
      } else {
        g[u] = 0;
        work.vertex_mark[u] = 1;
        free_vertex = u;
      }
    }
    g[free_vertex] = (e - 1) ^ x;
  }

  bool failed = false;
  for (int32_t i = 1; i <= num; i++) {
    if ((g[work.NODEa[i]] ^ g[work.NODEb[i]] ^ g[work.NODEc[i]]) != i - 1) {
      std::fprintf(stderr, "Error for %dth word detected.\n", i);
      failed = true;
    }
  }
  if (failed) {
    std::fflush(stderr);
    FatalError(1, "An error has been detected in the mphf.");
  }

  // Vertices 1..n become 0..n-1; the last entry keeps the value of vertex n.
  std::memmove(g, g + 1, static_cast<size_t>(n) * sizeof(int32_t));
  return phd.release();
}

long write_perf_hash_data(FILE* f, const perf_hash_data* phd) {
  le::Writer w;
  w.i32(phd->MAX_L).i32(phd->MAX_N).i32(phd->MAX_M).i32(phd->MAX_CH);
  w.raw(phd->translate, 256);
  for (int32_t v = 0; v <= phd->MAX_N; v++) w.i32(phd->g[v]);
  size_t tables = static_cast<size_t>(phd->MAX_CH) * static_cast<size_t>(phd->MAX_L);
  for (size_t k = 0; k < tables; k++) w.i32(phd->tb[k].tb0).i32(phd->tb[k].tb1).i32(phd->tb[k].tb2);
  if (!w.write(f)) return -1;
  return static_cast<long>(w.size());
}

perf_hash_data* read_perf_hash_data(FILE* f, const char* file_name) {
  unsigned char head[16];
  if (std::fread(head, 1, sizeof head, f) != sizeof head) hash_truncated(file_name);
  le::Reader fields(head, sizeof head);
  const int32_t rows = fields.i32(), n = fields.i32(), m = fields.i32(), ranks = fields.i32();
  if (rows < 1 || rows > 256 || n < 1 || n == INT32_MAX || m < 0 || ranks < 0 || ranks > 256)
    hash_corrupt(file_name);
  const size_t g_bytes = (static_cast<size_t>(n) + 1) * 4;
  const size_t tables = static_cast<size_t>(ranks) * static_cast<size_t>(rows);
  // A count that the file cannot hold is not worth an allocation.
  long long left = bytes_left(f);
  if (left >= 0 && static_cast<unsigned long long>(left) < 256 + g_bytes + 12 * tables)
    hash_truncated(file_name);

  PerfHashPtr phd(new_record(rows, n, m, ranks));
  if (!phd) return nullptr;
  if (std::fread(phd->translate, 1, 256, f) != 256) hash_truncated(file_name);
  const int32_t rank_limit = ranks > 0 ? ranks : 1;
  for (int c = 0; c < 256; c++)
    if (phd->translate[c] >= rank_limit) hash_corrupt(file_name);

  // Each array is read as bytes into its own memory, then turned into
  // values in place, front to back.
  auto* g_bytes_at = reinterpret_cast<unsigned char*>(phd->g);
  if (std::fread(g_bytes_at, 1, g_bytes, f) != g_bytes) hash_truncated(file_name);
  for (int32_t v = 0; v <= n; v++)
    phd->g[v] = static_cast<int32_t>(le::get_u32(g_bytes_at + 4 * v));

  auto* tb_bytes_at = reinterpret_cast<unsigned char*>(phd->tb);
  if (tables != 0 && std::fread(tb_bytes_at, 1, 12 * tables, f) != 12 * tables)
    hash_truncated(file_name);
  for (size_t k = 0; k < tables; k++) {
    const unsigned char* p = tb_bytes_at + 12 * k;
    tb_entry t{static_cast<int32_t>(le::get_u32(p)), static_cast<int32_t>(le::get_u32(p + 4)),
               static_cast<int32_t>(le::get_u32(p + 8))};
    if (t.tb0 < 0 || t.tb0 >= n || t.tb1 < 0 || t.tb1 >= n || t.tb2 < 0 || t.tb2 >= n)
      hash_corrupt(file_name);
    phd->tb[k] = t;
  }
  return phd.release();
}

}  // namespace qv
