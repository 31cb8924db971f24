// The perfect hash, its generator, its stored form, the stem dictionary
// reader and the qv_perf_hash_build command.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/messages.h"
#include "lib/perf_hash.h"
#include "lib/random.h"
#include "lib/xmalloc.h"
#include "src/collection/files.h"
#include "src/invert/stem_dict.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;

namespace {

// Keys as str255s, and the pointer array gen_hash_func takes.
struct Keys {
  std::vector<std::string> str;
  std::vector<const unsigned char*> ptr;
  explicit Keys(const std::vector<std::string>& words) {
    for (const auto& w : words) str.push_back(str255_make(w));
    for (const auto& s : str) ptr.push_back(reinterpret_cast<const unsigned char*>(s.data()));
  }
  int32_t size() const { return static_cast<int32_t>(ptr.size()); }
};

// `count` distinct random words in lexical order, as a stem dictionary
// holds them; some share long prefixes.
std::vector<std::string> random_dictionary(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::set<std::string> words;
  std::vector<std::string> made;
  while (words.size() < count) {
    std::string w;
    if (!made.empty() && rng() % 4 == 0) w = made[rng() % made.size()].substr(0, 1 + rng() % 6);
    size_t len = 1 + rng() % 10;
    while (w.size() < len) w += static_cast<char>('a' + rng() % 26);
    if (words.insert(w).second) made.push_back(w);
  }
  return {words.begin(), words.end()};
}

// Runs gen_hash_func and expects it to finish.
PerfHashPtr generate(const Keys& keys, int32_t seed) {
  PerfHashPtr phd;
  testing::internal::CaptureStderr();
  try {
    phd.reset(gen_hash_func(keys.size(), keys.ptr.data(), seed));
  } catch (const FatalExit& e) {
    ADD_FAILURE() << e.message;
  }
  testing::internal::GetCapturedStderr();
  return phd;
}

void expect_ordinals(const perf_hash_data* phd, const Keys& keys) {
  for (int32_t k = 0; k < keys.size(); k++)
    ASSERT_EQ(perf_hash(phd, keys.ptr[k]), k) << str255_view(keys.ptr[k]);
}

// The stored form, as the command writes it after the magic.
std::string stored_form(const perf_hash_data* phd) {
  FILE* f = std::tmpfile();
  long n = write_perf_hash_data(f, phd);
  std::string bytes(static_cast<size_t>(n), '\0');
  std::rewind(f);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
  return bytes;
}

// ---- generator --------------------------------------------------------------------

TEST(PerfHashRandom, SequencesFromSeeds) {
  // Values 0 to 3, 31, 32 and 999 after seeding, and the state after 1000
  // steps. The index doubles until it overflows near step 31 and is then
  // folded with the constant.
  struct Case {
    int32_t seed;
    int32_t first[4];
    int32_t v31, v32, v999;
    int32_t state0, state1;
  } cases[] = {
      {1, {1, 1640834944, 2067657095, 919737194}, 554732129, 365939549, 2005377646,
       -1820163124, 2005377646},
      {12345, {24689, 339690607, 740059671, 1678721477}, 1007510056, 1855209781, 314995499,
       2133619680, -314995500},
      {7, {13, 1590199828, 1273659067, 1807041809}, 1193015336, 201930140, 863057969,
       -1625013859, -863057970},
  };
  for (const Case& c : cases) {
    int32_t is[2] = {c.seed, 0};
    std::vector<int32_t> v;
    for (int i = 0; i < 1000; i++) v.push_back(irandm(is));
    EXPECT_EQ(std::vector<int32_t>(v.begin(), v.begin() + 4),
              std::vector<int32_t>(c.first, c.first + 4))
        << c.seed;
    EXPECT_EQ(v[31], c.v31) << c.seed;
    EXPECT_EQ(v[32], c.v32) << c.seed;
    EXPECT_EQ(v[999], c.v999) << c.seed;
    EXPECT_EQ(is[0], c.state0) << c.seed;
    EXPECT_EQ(is[1], c.state1) << c.seed;
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](int32_t x) { return x >= 0; }));
  }
  // random() takes the same step: an odd value scaled into (0, 1).
  int32_t a[2] = {12345, 0}, b[2] = {12345, 0};
  for (int i = 0; i < 100; i++) {
    int32_t x = irandm(a);
    double r = qv::random(b);
    EXPECT_EQ(r, static_cast<double>(x | 1) / 2147483648.0);
    EXPECT_GT(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
}

// ---- generation and evaluation --------------------------------------------------------

TEST(PerfHash, VertexCount) {
  struct Case {
    int32_t keys, vertices;
  } cases[] = {{0, 1}, {1, 2}, {2, 7}, {3, 7}, {4, 7}, {5, 7}, {6, 8}, {100, 124}, {1000, 1231}};
  for (const Case& c : cases) EXPECT_EQ(perf_hash_vertex_count(c.keys), c.vertices) << c.keys;
}

TEST(PerfHash, EveryKeyMapsToItsOrdinal) {
  // 2 to 4 keys are where too few vertices used to make every drawing fail;
  // many seeds make sure no drawing of their tables is stuck.
  for (size_t size : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u}) {
    Keys keys(random_dictionary(size, static_cast<unsigned>(size)));
    for (int32_t seed = 1; seed <= 200; seed++) {
      PerfHashPtr phd = generate(keys, seed);
      ASSERT_TRUE(phd) << size;
      EXPECT_EQ(phd->MAX_M, keys.size());
      EXPECT_EQ(phd->MAX_N, perf_hash_vertex_count(keys.size()));
      expect_ordinals(phd.get(), keys);
    }
  }
  for (size_t size : {100u, 5000u, 60000u}) {
    Keys keys(random_dictionary(size, 99));
    PerfHashPtr phd = generate(keys, 5);
    ASSERT_TRUE(phd);
    expect_ordinals(phd.get(), keys);
    // Strings that are no key still give some ordinal.
    const std::string strays[] = {str255_make("zzzzzzzzzzzzzzzzzzzzzzzz"), str255_make("A9!"),
                                  str255_make("")};
    for (const std::string& s : strays) {
      int v = perf_hash(phd.get(), reinterpret_cast<const unsigned char*>(s.data()));
      EXPECT_GE(v, 0);
      EXPECT_LT(v, keys.size());
    }
  }
}

TEST(PerfHash, EmptyAndOneKey) {
  Keys none(std::vector<std::string>{});
  PerfHashPtr empty = generate(none, 3);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->MAX_N, 1);
  EXPECT_EQ(empty->MAX_L, 1);
  EXPECT_EQ(empty->MAX_CH, 0);
  EXPECT_EQ(empty->MAX_M, 0);
  const std::string word = str255_make("word");
  EXPECT_EQ(perf_hash(empty.get(), reinterpret_cast<const unsigned char*>(word.data())), 0);
  EXPECT_EQ(stored_form(empty.get()).size(), 16u + 256u + 8u);

  Keys one({"x"});
  PerfHashPtr single = generate(one, 3);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->MAX_N, 2);
  EXPECT_EQ(perf_hash(single.get(), one.ptr[0]), 0);
  EXPECT_EQ(perf_hash(single.get(), reinterpret_cast<const unsigned char*>(word.data())), 0);
}

TEST(PerfHash, RanksAndRows) {
  // Ranks in increasing byte order; rows are 1 + the longest prefix shared
  // by neighbours ("abcd" and "abce" share 3), not by any two keys.
  Keys keys({"abcd", "abce", "b", "x\xff"});
  PerfHashPtr phd = generate(keys, 11);
  ASSERT_TRUE(phd);
  EXPECT_EQ(phd->MAX_L, 4);
  EXPECT_EQ(phd->MAX_CH, 7);
  const std::pair<unsigned char, int> ranks[] = {{'a', 0}, {'b', 1}, {'c', 2}, {'d', 3},
                                                 {'e', 4}, {'x', 5}, {0xff, 6}, {'f', 0},
                                                 {0, 0}};
  for (auto [byte, rank] : ranks) EXPECT_EQ(phd->translate[byte], rank) << int{byte};
  for (int k = 0; k < phd->MAX_CH * phd->MAX_L; k++) {
    EXPECT_LT(phd->tb[k].tb0, phd->MAX_N);
    EXPECT_LT(phd->tb[k].tb1, phd->MAX_N);
    EXPECT_LT(phd->tb[k].tb2, phd->MAX_N);
  }
  expect_ordinals(phd.get(), keys);
}

TEST(PerfHash, RowsFollowTheLengthAndTheVerticesAreDistinct) {
  // A hand-made function over one byte 'x' with three rows, whose first
  // sum shows the rows used: row l adds 10^l. The other two sums stay 0, so
  // the third vertex, equal to the second, moves to 1, or on to 2 when the
  // first vertex is 1.
  constexpr int32_t n = 1000;
  std::vector<unsigned char> translate(256, 0);
  std::vector<int32_t> g(n + 1, 0);
  std::vector<tb_entry> tb = {{1, 0, 0}, {10, 0, 0}, {100, 0, 0}};
  perf_hash_data phd{3, n, INT32_MAX, 1, translate.data(), g.data(), tb.data()};
  auto hash = [&](const char* text) {
    const std::string s = str255_make(text);
    return perf_hash(&phd, reinterpret_cast<const unsigned char*>(s.data()));
  };
  g[0] = 1 << 20;
  g[1] = 1 << 21;
  g[2] = 1 << 22;
  struct Case {
    const char* stem;
    int32_t first_vertex;
  } cases[] = {
      {"xx", 110},     // rows 1 2
      {"xxx", 111},    // rows 2 0 1
      {"xxxx", 112},   // rows 0 1 2 0
      {"xxxxx", 221},  // rows 1 2 0 1 2
  };
  for (const Case& c : cases) {
    g[c.first_vertex] = c.first_vertex;
    EXPECT_EQ(hash(c.stem), c.first_vertex ^ g[0] ^ g[1]) << c.stem;
    g[c.first_vertex] = 0;
  }
  EXPECT_EQ(hash("x"), g[1] ^ g[0] ^ g[2]);  // row 0: vertices 1, 0, 2

  // Every sum 0: the vertices become 0, 1 and 2.
  tb = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  g[0] = 5;
  g[1] = 6;
  g[2] = 7;
  EXPECT_EQ(hash("xx"), 5 ^ 6 ^ 7);
  // Values from MAX_M on, and negative ones, give 0.
  phd.MAX_M = 5 ^ 6 ^ 7;
  EXPECT_EQ(hash("xx"), 0);
  phd.MAX_M = INT32_MAX;
  g[0] = -1;
  EXPECT_EQ(hash("xx"), 0);
}

TEST(PerfHash, TablesAndValuesOfOneSeed) {
  // Worked by hand-written reference code, recursion and all: seed 5 needs
  // four drawings of the tables for these keys, and the peeling order fixes
  // which vertex of each key takes its value.
  Keys keys({"able", "about", "abovement", "acid", "add", "bat", "batch", "batter", "cab", "cat",
             "dog", "dot", "eel", "egg"});
  PerfHashPtr phd = generate(keys, 5);
  ASSERT_TRUE(phd);
  EXPECT_EQ(phd->MAX_L, 4);
  EXPECT_EQ(phd->MAX_N, 18);
  EXPECT_EQ(phd->MAX_CH, 16);
  const std::vector<int32_t> g = {0, 3, 10, 10, 9, 1, 5, 5, 0, 9, 10, 8, 0, 0, 9, 5, 0, 8, 8};
  EXPECT_EQ(std::vector<int32_t>(phd->g, phd->g + 19), g);
  const tb_entry& first = phd->tb[0];
  const tb_entry& last = phd->tb[16 * 4 - 1];
  EXPECT_EQ(std::vector<int32_t>({first.tb0, first.tb1, first.tb2}),
            std::vector<int32_t>({11, 11, 3}));
  EXPECT_EQ(std::vector<int32_t>({last.tb0, last.tb1, last.tb2}), std::vector<int32_t>({14, 7, 1}));
}

TEST(PerfHash, OneSeedGivesOneFunction) {
  Keys keys(random_dictionary(3000, 4));
  PerfHashPtr a = generate(keys, 42), b = generate(keys, 42), c = generate(keys, 43);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(stored_form(a.get()), stored_form(b.get()));
  EXPECT_NE(stored_form(a.get()), stored_form(c.get()));
  // Without a seed the clock seeds it, and the keys still map.
  PerfHashPtr clock = generate(keys, -1);
  ASSERT_TRUE(clock);
  expect_ordinals(clock.get(), keys);
}

TEST(PerfHash, GivesUpAfterFiftyDrawings) {
  // With one row a key's vertices do not depend on the order of its bytes,
  // so these two always make the same edge.
  Keys keys({"ab", "ba"});
  testing::internal::CaptureStderr();
  std::string message;
  try {
    free_perf_hash(gen_hash_func(keys.size(), keys.ptr.data(), 1));
  } catch (const FatalExit& e) {
    message = e.message;
    EXPECT_EQ(e.status, 1);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message,
            "Unable to generate the perfect hash function. This is probably because there "
            "aren't enough words");
  EXPECT_EQ(err.substr(0, err.find("Unable")), "Current words: (2)\n0) ab\n1) ba\n\n");
}


TEST(PerfHash, OutOfMemoryGivesNothing) {
  // Each allocation in turn fails, the peeling stack's growth among them
  // (the sanitizer build sees that nothing leaks).
  Keys keys(random_dictionary(20000, 6));
  int failures = 0;
  for (int k = 0;; k++) {
    FailingAllocations fail(k);
    PerfHashPtr phd(gen_hash_func(keys.size(), keys.ptr.data(), 5));
    if (!fail.reached()) {
      ASSERT_TRUE(phd);
      break;
    }
    EXPECT_FALSE(phd) << k;
    failures++;
  }
  // Four blocks of the record and nine of work data, then the growth of the
  // stack beyond its first 256 frames.
  EXPECT_GT(failures, 13);
}

// ---- stored form --------------------------------------------------------------------

TEST(PerfHashFile, LayoutAndRoundTrip) {
  Keys keys({"ant", "ante", "bee"});
  PerfHashPtr phd = generate(keys, 9);
  ASSERT_TRUE(phd);
  const std::string bytes = stored_form(phd.get());
  const int32_t n = phd->MAX_N, rows = phd->MAX_L, ranks = phd->MAX_CH;
  EXPECT_EQ(n, 7);
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(ranks, 5);
  ASSERT_EQ(bytes.size(), 16u + 256u + 4u * (n + 1) + 12u * rows * ranks);
  EXPECT_EQ(get32(bytes, 0), 4u);
  EXPECT_EQ(get32(bytes, 4), 7u);
  EXPECT_EQ(get32(bytes, 8), 3u);
  EXPECT_EQ(get32(bytes, 12), 5u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[16 + 'e']), 2);
  for (int32_t v = 0; v <= n; v++)
    EXPECT_EQ(get32(bytes, 272 + 4 * v), static_cast<uint32_t>(phd->g[v]));
  EXPECT_EQ(phd->g[n], phd->g[n - 1]);
  // Rank 1 ('b'), row 2: tb0 tb1 tb2.
  size_t tb_at = 276 + 4u * n + 12u * (1 * rows + 2);
  EXPECT_EQ(get32(bytes, tb_at), static_cast<uint32_t>(phd->tb[1 * rows + 2].tb0));
  EXPECT_EQ(get32(bytes, tb_at + 8), static_cast<uint32_t>(phd->tb[1 * rows + 2].tb2));

  FILE* f = std::tmpfile();
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::rewind(f);
  PerfHashPtr back(read_perf_hash_data(f, "t.invf.dict.hash"));
  std::fclose(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(stored_form(back.get()), bytes);
  expect_ordinals(back.get(), keys);
}

// Reads `bytes` as a hash file's body; the FatalExit message, or "" when it
// was read.
std::string read_fails(const std::string& bytes) {
  FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  std::string message;
  testing::internal::CaptureStderr();
  try {
    free_perf_hash(read_perf_hash_data(f, "/d/c.invf.dict.hash"));
  } catch (const FatalExit& e) {
    message = e.message;
  }
  testing::internal::GetCapturedStderr();
  std::fclose(f);
  return message;
}

TEST(PerfHashFile, TruncatedOrCorruptIsFatal) {
  Keys keys({"ant", "ante", "bee"});
  PerfHashPtr phd = generate(keys, 9);
  const std::string good = stored_form(phd.get());
  ASSERT_EQ(read_fails(good), "");
  for (size_t len = 0; len < good.size(); len++)
    EXPECT_EQ(read_fails(good.substr(0, len)),
              "Unexpected end of file in \"/d/c.invf.dict.hash\"")
        << len;

  auto with_u32 = [&](size_t offset, uint32_t value) {
    std::string b = good;
    set32(b, offset, value);
    return b;
  };
  const size_t tb_at = 276 + 4 * 7;
  const std::string corrupt = "Corrupt hash function in \"/d/c.invf.dict.hash\"";
  const std::string truncated = "Unexpected end of file in \"/d/c.invf.dict.hash\"";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"no rows", with_u32(0, 0), corrupt},
      {"rows beyond 256", with_u32(0, 257), corrupt},
      {"no vertices", with_u32(4, 0), corrupt},
      {"more vertices than the file holds", with_u32(4, 0x7ffffffe), truncated},
      {"negative key count", with_u32(8, 0xffffffff), corrupt},
      {"ranks beyond 256", with_u32(12, 300), corrupt},
      {"a rank with no table", std::string(good).replace(16 + 'z', 1, 1, '\x05'), corrupt},
      {"table entry n", with_u32(tb_at, 7), corrupt},
      {"negative table entry", with_u32(tb_at + 20, 0xfffffff0), corrupt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_fails(c.bytes), c.message) << c.name;
}

// ---- the stem dictionary ------------------------------------------------------------

struct Stem {
  std::string text;
  uint32_t fcnt, wcnt;
};

// A ".invf.dict" as inversion pass 1 writes it, front-coded.
std::string dict_file(const std::vector<Stem>& stems, uint32_t dict_size) {
  le::Writer w;
  w.u32(MAGIC_STEM_DICT);
  uint32_t total = 0, index = 0;
  std::string prev;
  std::vector<unsigned char> entries;
  le::Writer e;
  for (const Stem& s : stems) {
    size_t p = 0;
    while (p < prev.size() && p < s.text.size() && prev[p] == s.text[p]) p++;
    e.u8(static_cast<uint8_t>(p)).u8(static_cast<uint8_t>(s.text.size() - p));
    e.raw(s.text.data() + p, s.text.size() - p).u32(s.fcnt).u32(s.wcnt);
    total += static_cast<uint32_t>(s.text.size() + 1);
    index += static_cast<uint32_t>(s.text.size() + 2 - p);
    prev = s.text;
  }
  w.u32(4).u32(dict_size).u32(total).u32(index).u32(1000).u32(10).u32(10).u32(200).u32(0);
  w.raw(e.bytes().data(), e.size());
  return std::string(w.bytes().begin(), w.bytes().end());
}

std::string dict_file(const std::vector<Stem>& stems) {
  return dict_file(stems, static_cast<uint32_t>(stems.size()));
}

const std::vector<Stem> kStems = {
    {"a", 1, 1}, {"abl", 3, 4}, {"about", 2, 9}, {"abov", 1, 1}, {"b", 7, 70}, {"bee", 1, 2},
};

// Reads a dictionary file through StemDictReader; the FatalExit message
// ("" when none) and the stems it gave.
std::string read_dict(const std::string& path, std::vector<Stem>* out) {
  FilePtr f(open_named_file(path.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_SILENT));
  if (!f) return "cannot open";
  testing::internal::CaptureStderr();
  std::string message;
  try {
    StemDictReader dict(f.get(), path.c_str());
    while (dict.next()) {
      EXPECT_EQ(dict.ordinal(), out->size());
      out->push_back({std::string(str255_view(dict.stem())), dict.fcnt(), dict.wcnt()});
    }
    EXPECT_FALSE(dict.next());
  } catch (const FatalExit& e) {
    message = e.message;
  }
  testing::internal::GetCapturedStderr();
  return message;
}

TEST(StemDict, ReadsFrontCodedEntries) {
  TempDir dir;
  const std::string path = dir.file("c.invf.dict");
  write_file(path, dict_file(kStems));
  std::vector<Stem> got;
  EXPECT_EQ(read_dict(path, &got), "");
  ASSERT_EQ(got.size(), kStems.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].text, kStems[i].text);
    EXPECT_EQ(got[i].fcnt, kStems[i].fcnt);
    EXPECT_EQ(got[i].wcnt, kStems[i].wcnt);
  }

  FilePtr f(open_named_file(path.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_SILENT));
  invf_dict_header h;
  read_invf_dict_header(f.get(), path.c_str(), &h);
  EXPECT_EQ(h.lookback, 4u);
  EXPECT_EQ(h.dict_size, 6u);
  EXPECT_EQ(h.total_bytes, 1u + 3 + 5 + 4 + 1 + 3 + 6);
  EXPECT_EQ(h.input_bytes, 1000u);
  EXPECT_EQ(h.num_of_words, 200u);
  EXPECT_EQ(h.stem_method, 0u);

  // Stems of 255 bytes, the longest a length byte allows.
  std::string longest(255, 'q');
  write_file(path, dict_file({{longest, 1, 1}, {longest.substr(0, 254) + "r", 1, 1}}));
  got.clear();
  EXPECT_EQ(read_dict(path, &got), "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text.size(), 255u);
}

TEST(StemDict, TruncatedOrCorruptIsFatal) {
  TempDir dir;
  const std::string path = dir.file("c.invf.dict");
  const std::string good = dict_file(kStems);
  const std::string truncated = "fread: unexpected end of file in \"" + path + "\"";
  for (size_t len = 4; len < good.size(); len++) {
    write_file(path, good.substr(0, len));
    std::vector<Stem> got;
    EXPECT_EQ(read_dict(path, &got), truncated) << len;
  }

  auto entry_at = [&](size_t k) {  // offset of entry k in `good`
    size_t at = 40;
    for (size_t i = 0; i < k; i++) at += 2 + static_cast<unsigned char>(good[at + 1]) + 8;
    return at;
  };
  auto patched = [&](size_t offset, unsigned char value) {
    std::string b = good;
    b[offset] = static_cast<char>(value);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"first entry with a prefix", patched(entry_at(0), 1),
       "Corrupt entry 0 in \"" + path + "\": prefix longer than the previous stem"},
      // "abl" has 3 bytes; the entry after it claims 4.
      {"prefix past the previous stem", patched(entry_at(2), 4),
       "Corrupt entry 2 in \"" + path + "\": prefix longer than the previous stem"},
      {"stem past 255 bytes", patched(entry_at(3) + 1, 254),
       "Corrupt entry 3 in \"" + path + "\": stem longer than 255 bytes"},
      {"more stems than the file holds", dict_file(kStems, 0x40000000), truncated},
      {"one stem more", dict_file(kStems, 7), truncated},
  };
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    std::vector<Stem> got;
    EXPECT_EQ(read_dict(path, &got), c.message) << c.name;
  }
}

// ---- the command --------------------------------------------------------------------

class PerfHashBuild : public testing::Test {
 protected:
  void TearDown() override {
    set_basepath(nullptr);
    msg_prefix = "";
  }

  CommandResult build(const std::string& dir, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"qv_perf_hash_build", "-d", dir, "-f", "c"};
    args.insert(args.end(), more.begin(), more.end());
    return run_command(qv_perf_hash_build_main, args);
  }

  // The hash file of collection "c" in `dir`, read back.
  PerfHashPtr load(const TempDir& dir) {
    std::string path = dir.file("c.invf.dict.hash");
    FilePtr f(open_named_file(path.c_str(), "rb", MAGIC_HASH, MAGIC_SILENT));
    if (!f) return nullptr;
    return PerfHashPtr(read_perf_hash_data(f.get(), path.c_str()));
  }
};

TEST_F(PerfHashBuild, HashesTheDictionary) {
  std::vector<std::string> words = random_dictionary(2000, 8);
  std::vector<Stem> stems;
  for (const auto& w : words) stems.push_back({w, 1, 2});
  TempDir dir;
  write_file(dir.file("c.invf.dict"), dict_file(stems));

  CommandResult r = build(dir.path(), {"-r", "17"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "qv_perf_hash_build : \n");
  const std::string first = read_file(dir.file("c.invf.dict.hash"));
  EXPECT_EQ(get32(first, 0), MAGIC_HASH);
  PerfHashPtr phd = load(dir);
  ASSERT_TRUE(phd);
  expect_ordinals(phd.get(), Keys(words));

  // The same seed gives the same file; the clock gives another function
  // that maps the stems just as well.
  ASSERT_EQ(build(dir.path(), {"-r", "17"}).status, 0);
  EXPECT_EQ(read_file(dir.file("c.invf.dict.hash")), first);
  ASSERT_EQ(build(dir.path()).status, 0);
  phd = load(dir);
  ASSERT_TRUE(phd);
  expect_ordinals(phd.get(), Keys(words));
}

TEST_F(PerfHashBuild, SmallDictionaries) {
  // Sizes in bytes with the magic: 4 + 16 + 256 + 4(n + 1) + 12 MAX_L MAX_CH.
  struct Case {
    std::vector<std::string> stems;
    size_t size;
  } cases[] = {
      {{}, 4 + 16 + 256 + 8},
      {{"x"}, 4 + 16 + 256 + 12 + 12},
      {{"cat", "dog"}, 4 + 16 + 256 + 32 + 12 * 6},
      {{"cat", "cow", "dog"}, 4 + 16 + 256 + 32 + 12 * 2 * 7},
      {{"a", "ab", "abc", "b"}, 4 + 16 + 256 + 32 + 12 * 3 * 3},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<Stem> stems;
    for (const auto& s : c.stems) stems.push_back({s, 1, 1});
    write_file(dir.file("c.invf.dict"), dict_file(stems));
    CommandResult r = build(dir.path(), {"-r", "3"});
    ASSERT_EQ(r.status, 0) << c.stems.size() << r.err;
    EXPECT_EQ(read_file(dir.file("c.invf.dict.hash")).size(), c.size) << c.stems.size();
    PerfHashPtr phd = load(dir);
    ASSERT_TRUE(phd);
    expect_ordinals(phd.get(), Keys(c.stems));
  }
}

TEST_F(PerfHashBuild, OptionsAndFailures) {
  const std::string usage =
      "Usage: qv_perf_hash_build [-f input_file][-d data directory] [-r random seed] [-h]\n";
  for (const char* opt : {"-h", "-x"}) {
    CommandResult r = run_command(qv_perf_hash_build_main, {"qv_perf_hash_build", opt});
    EXPECT_EQ(r.status, 1) << opt;
    EXPECT_EQ(r.err, usage) << opt;
  }

  TempDir dir;
  CommandResult missing = build(dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.message,
            "qv_perf_hash_build : Unable to open \"" + dir.file("c.invf.dict") + "\": " +
                std::strerror(ENOENT));

  const std::string good = dict_file(kStems);
  write_file(dir.file("c.invf.dict"), good.substr(0, good.size() - 3));
  CommandResult cut = build(dir.path());
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.message, "qv_perf_hash_build : fread: unexpected end of file in \"" +
                             dir.file("c.invf.dict") + "\"");

  // Memory: for the stems "Out of memory", within the generation "Unable to
  // generate hash function".
  // (The base path is set first: its own copy is not what is tried here.)
  write_file(dir.file("c.invf.dict"), good);
  set_basepath(dir.path().c_str());
  std::set<std::string> messages;
  for (int k = 0;; k++) {
    FailingAllocations fail(k);
    CommandResult r =
        run_command(qv_perf_hash_build_main, {"qv_perf_hash_build", "-f", "c", "-r", "2"});
    if (!fail.reached()) {
      EXPECT_EQ(r.status, 0);
      break;
    }
    EXPECT_EQ(r.status, 1);
    messages.insert(r.message);
  }
  EXPECT_EQ(messages, std::set<std::string>({"qv_perf_hash_build : Out of memory",
                                             "qv_perf_hash_build : Unable to generate hash function"}));

  // Two stems that always make the same edge.
  write_file(dir.file("c.invf.dict"), dict_file({{"ab", 1, 1}, {"ba", 1, 1}}));
  CommandResult stuck = build(dir.path(), {"-r", "1"});
  EXPECT_EQ(stuck.status, 1);
  EXPECT_NE(stuck.err.find("Current words: (2)\n0) ab\n1) ba\n\n"), std::string::npos);
  EXPECT_EQ(stuck.message,
            "qv_perf_hash_build : Unable to generate the perfect hash function. This is "
            "probably because there aren't enough words");
}

}  // namespace

// ---- over real text -------------------------------------------------------------------

namespace {

// The corpora's files as they are, one after another; "" when absent.
std::string corpora_source() {
  std::string all;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(qv_test::corpora_dir(), ec))
    if (e.path().extension() == ".src") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) all += read_file(f.string()) + '\x02';
  return all;
}

}  // namespace

TEST_F(PerfHashBuild, RealDictionaries) {
  struct Source {
    const char* name;
    std::string text;
    const char* stem_method;
  } sources[] = {
      {"python", terminated_source(python_documents()), "3"},
      {"corpora", corpora_source(), "1"},
  };
  int tried = 0;
  for (const Source& src : sources) {
    if (src.text.empty()) continue;
    tried++;
    TempDir dir;
    write_file(dir.file("in"), src.text);
    CommandResult pass = run_command(
        qv_passes_main, {"qv_passes", "-f", "c", "-d", dir.path(), "-T1", "-I1", "-s",
                         src.stem_method, dir.file("in")});
    ASSERT_EQ(pass.status, 0) << src.name << ": " << pass.err;

    std::vector<std::string> stems;
    {
      std::string path = dir.file("c.invf.dict");
      FilePtr f(open_named_file(path.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
      StemDictReader dict(f.get(), path.c_str());
      while (dict.next()) stems.emplace_back(str255_view(dict.stem()));
    }
    ASSERT_GT(stems.size(), 1000u) << src.name;
    const Keys keys(stems);

    // Fixed seeds, and the clock as in a build.
    for (std::vector<std::string> seed :
         {std::vector<std::string>{"-r", "1"}, {"-r", "2"}, {"-r", "3"}, {}}) {
      CommandResult r = build(dir.path(), seed);
      ASSERT_EQ(r.status, 0) << src.name << ": " << r.err.substr(0, 2000);
      PerfHashPtr phd = load(dir);
      ASSERT_TRUE(phd);
      EXPECT_EQ(phd->MAX_M, keys.size());
      expect_ordinals(phd.get(), keys);
    }
  }
  if (tried == 0) GTEST_SKIP() << "no real text found";
}
