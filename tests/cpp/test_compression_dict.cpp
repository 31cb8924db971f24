// The compression dictionary builder (qv_compression_dict) and the reader
// of the text statistics it starts from.
//
// The dictionaries written are taken apart by a decoder of the file layout
// written here from the layout alone, and every Huffman record in them is
// checked against the frequencies it should have been built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/huffman.h"
#include "lib/local_strings.h"
#include "src/collection/files.h"
#include "src/text/statistics_file.h"
#include "src/collection/word_rule.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;
namespace fs = std::filesystem;

namespace {

// ---- statistics files, byte by byte --------------------------------------------

struct Entry {
  std::string text;
  uint32_t freq;
  uint32_t occur;
};
using Table = std::vector<Entry>;

std::string table_bytes(const Table& t) {
  std::string s;
  uint32_t mem = 0;
  for (const Entry& e : t) mem += static_cast<uint32_t>(e.text.size()) + 1;
  put32(s, static_cast<uint32_t>(t.size()));
  put32(s, mem);
  for (const Entry& e : t) {
    put32(s, e.freq);
    put32(s, e.occur);
    s += static_cast<char>(e.text.size());
    s += e.text;
  }
  return s;
}

// Magic 'Q','V','S','D' little-endian, the two counters, the two tables.
std::string stats_bytes(const Table& non_words, const Table& words) {
  std::string s = "DSVQ";
  put32(s, 3);
  put32(s, 40);
  return s + table_bytes(non_words) + table_bytes(words);
}

// A small collection, both tables in `compare` order. Upper case sorts
// before lower case, and 0xE9 after every ASCII byte.
const Table kNonWords = {{"", 1, 0}, {" ", 5, 1}, {", ", 2, 4}, {". ", 1, 7}};
const Table kWords = {{"", 1, 0},    {"Zed", 1, 9}, {"cat", 3, 2}, {"cats", 1, 8},
                      {"cot", 2, 5}, {"the", 6, 3}, {"to", 1, 6},  {"\xe9t\xe9", 1, 10}};

// ---- the dictionary file, decoded from its layout --------------------------------

struct Code {
  int32_t num = 0, min = 0, max = 0;
  int32_t lencount[32] = {};
  uint32_t min_code[32] = {};
  std::vector<uint8_t> clens;
};

struct WordList {
  Code hd;
  uint32_t uncompressed = 0;
  uint32_t sizes[32] = {};
  std::vector<std::string> texts;
  std::vector<std::string> coded;  // each entry as written: lead byte and new bytes
};

struct ClassPart {
  bool has_list = false;
  WordList list;
  bool has_codes = false;
  Code chars, lens;
};

struct Dict {
  uint32_t type = 0, novel = 0, params[15] = {}, num_words[2] = {}, num_word_chars[2] = {}, lookback = 0;
  ClassPart cls[2];
};

struct Cursor {
  const std::string& b;
  size_t pos = 0;
  uint32_t u32() {
    if (pos + 4 > b.size()) throw std::runtime_error("dictionary ends early");
    uint32_t v = get32(b, pos);
    pos += 4;
    return v;
  }
  std::string bytes(size_t n) {
    if (pos + n > b.size()) throw std::runtime_error("dictionary ends early");
    std::string s = b.substr(pos, n);
    pos += n;
    return s;
  }
};

Code decode_code(Cursor& c) {
  Code code;
  code.num = static_cast<int32_t>(c.u32());
  code.min = static_cast<int32_t>(c.u32());
  code.max = static_cast<int32_t>(c.u32());
  if (code.num == 0) return code;
  if (code.min < 1 || code.max > 31 || code.min > code.max) throw std::runtime_error("bad code lengths");
  for (int l = code.min; l <= code.max; l++) code.lencount[l] = static_cast<int32_t>(c.u32());
  for (int l = 0; l <= code.max; l++) code.min_code[l] = c.u32();
  std::string lens = c.bytes(static_cast<size_t>(code.num));
  code.clens.assign(lens.begin(), lens.end());
  return code;
}

WordList decode_list(Cursor& c) {
  WordList list;
  list.hd = decode_code(c);
  list.uncompressed = c.u32();
  if (list.hd.num != 0)
    for (int l = list.hd.min; l <= list.hd.max; l++) list.sizes[l] = c.u32();
  std::string prev;
  for (int i = 0; i < list.hd.num; i++) {
    unsigned lead = static_cast<unsigned char>(c.bytes(1)[0]);
    size_t shared = lead >> 4, fresh = lead & 15;
    if (shared > prev.size()) throw std::runtime_error("prefix longer than the previous entry");
    std::string tail = c.bytes(fresh);
    list.coded.push_back(std::string(1, static_cast<char>(lead)) + tail);
    prev = prev.substr(0, shared) + tail;
    list.texts.push_back(prev);
  }
  return list;
}

// Decodes the whole file; fails the test unless it is used up exactly.
Dict decode_dict(const std::string& file) {
  Dict d;
  EXPECT_EQ(file.substr(0, 4), std::string("\0DVQ", 4)) << "magic";
  Cursor c{file, 4};
  d.type = c.u32();
  d.novel = c.u32();
  for (uint32_t& p : d.params) p = c.u32();
  for (uint32_t& n : d.num_words) n = c.u32();
  for (uint32_t& n : d.num_word_chars) n = c.u32();
  d.lookback = c.u32();
  for (ClassPart& part : d.cls) {
    int k = static_cast<int>(&part - d.cls);
    part.has_list = d.type == 0 || d.num_words[k] != 0;
    if (part.has_list) part.list = decode_list(c);
    part.has_codes = d.type == 1 || (d.type == 2 && d.novel == 0);
    if (part.has_codes) {
      part.chars = decode_code(c);
      part.lens = decode_code(c);
    }
  }
  EXPECT_EQ(c.pos, file.size()) << "bytes left after the dictionary";
  return d;
}

// ---- what a code must be for its frequencies --------------------------------------

// The record is a canonical code over exactly the nonzero frequencies, of
// optimal cost, and the one the Huffman construction gives.
void expect_code_for(const Code& code, const std::vector<uint32_t>& freqs, const std::string& what) {
  SCOPED_TRACE(what);
  size_t used = std::count_if(freqs.begin(), freqs.end(), [](uint32_t f) { return f != 0; });
  if (used == 0) {
    EXPECT_EQ(code.num, 0);
    EXPECT_EQ(code.min, 100);
    EXPECT_EQ(code.max, 0);
    return;
  }
  ASSERT_EQ(static_cast<size_t>(code.num), freqs.size());
  int32_t counted[32] = {};
  uint64_t cost = 0, kraft = 0;
  for (size_t i = 0; i < freqs.size(); i++) {
    EXPECT_EQ(code.clens[i] == 0, freqs[i] == 0) << "symbol " << i;
    if (code.clens[i] == 0) continue;
    counted[code.clens[i]]++;
    cost += uint64_t{freqs[i]} * code.clens[i];
    kraft += uint64_t{1} << (31 - code.clens[i]);
  }
  for (int l = 1; l < 32; l++) EXPECT_EQ(code.lencount[l], (l >= code.min && l <= code.max) ? counted[l] : 0);
  EXPECT_EQ(cost, optimal_cost(freqs));
  EXPECT_EQ(kraft, used == 1 ? uint64_t{1} << 30 : uint64_t{1} << 31);
  uint32_t first = 0;
  EXPECT_EQ(code.min_code[code.max], 0u);
  for (int l = code.max - 1; l >= 0; l--) {
    first = (first + static_cast<uint32_t>(counted[l + 1])) / 2;
    EXPECT_EQ(code.min_code[l], first) << "min_code " << l;
  }
  huff_data hd;
  ASSERT_TRUE(Generate_Huffman_Data(static_cast<int>(freqs.size()), freqs.data(), &hd, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(hd.clens, hd.clens + freqs.size()), code.clens);
  Free_Huffman_Data(&hd);
}

// Byte-wise order with unsigned bytes, a text before its extensions.
bool text_less(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

std::vector<uint32_t> char_freqs(const Table& t, int fill_class) {
  std::vector<uint32_t> f(256, 0);
  for (const Entry& e : t)
    for (unsigned char ch : e.text) f[ch] += e.freq;
  if (fill_class >= 0)
    for (int ch = 0; ch < 256; ch++)
      if (allowedchars[ch] == fill_class && f[ch] == 0) f[ch] = 1;
  return f;
}

std::vector<uint32_t> length_freqs(const Table& t, bool fill) {
  std::vector<uint32_t> f(16, 0);
  for (const Entry& e : t) f[e.text.size()] += e.freq;
  if (fill)
    for (uint32_t& x : f)
      if (x == 0) x = 1;
  return f;
}

// The whole dictionary that a kind must write for the entries kept of each
// class (the rest being discarded).
void expect_dictionary(const Dict& d, uint32_t kind, const Table kept[2], const Table discarded[2],
                       const Table all[2]) {
  EXPECT_EQ(d.type, kind);
  for (uint32_t p : d.params) EXPECT_EQ(p, 0u);
  for (int c = 0; c < 2; c++) {
    SCOPED_TRACE(c == 0 ? "non-words" : "words");
    Table list = kept[c];
    std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return text_less(a.text, b.text); });
    uint32_t chars = 0;
    for (const Entry& e : list) chars += static_cast<uint32_t>(e.text.size());
    EXPECT_EQ(d.num_words[c], list.size());
    EXPECT_EQ(d.num_word_chars[c], chars);
    const ClassPart& part = d.cls[c];
    if (kind != 0 && !list.empty()) {
      uint32_t escape = 0;
      if (kind == 1)
        for (const Entry& e : discarded[c]) escape += e.freq;
      else
        for (const Entry& e : all[c]) escape += e.freq == 1;
      list.push_back({"", escape ? escape : 1, 0});
    }
    ASSERT_EQ(part.has_list, kind == 0 || !kept[c].empty());
    if (part.has_list) {
      std::vector<std::string> texts;
      std::vector<uint32_t> freqs;
      uint32_t uncompressed = 0;
      for (const Entry& e : list) {
        texts.push_back(e.text);
        freqs.push_back(e.freq);
        uncompressed += static_cast<uint32_t>(e.text.size()) + 1;
      }
      EXPECT_EQ(part.list.texts, texts);
      EXPECT_EQ(part.list.uncompressed, uncompressed);
      expect_code_for(part.list.hd, freqs, "word list");
    }
    if (kind == 1) {
      expect_code_for(part.chars, char_freqs(discarded[c], -1), "character code");
      expect_code_for(part.lens, length_freqs(discarded[c], false), "length code");
    } else if (kind == 2 && d.novel == 0) {
      expect_code_for(part.chars, char_freqs(all[c], c), "character code");
      expect_code_for(part.lens, length_freqs(all[c], true), "length code");
    }
  }
}

class CompressionDict : public testing::Test {
 protected:
  void TearDown() override { set_basepath(nullptr); }

  void write_stats(const Table& non_words, const Table& words) {
    write_file(dir.file("c.text.stats"), stats_bytes(non_words, words));
  }
  CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"qv_compression_dict", "-d", dir.path(), "-f", "c"});
    return run_command(qv_compression_dict_main, args);
  }
  Dict dict() { return decode_dict(read_file(dir.file("c.text.dict"))); }

  TempDir dir;
};

// The entries of `t` whose texts are listed, and the others.
Table only(const Table& t, const std::set<std::string>& texts, bool in = true) {
  Table out;
  for (const Entry& e : t)
    if (texts.count(e.text) == (in ? 1u : 0u)) out.push_back(e);
  return out;
}

}  // namespace

// ---- the build pipeline's dictionary -------------------------------------------------

TEST_F(CompressionDict, PipelineStaticDictionaryKeepsEverything) {
  write_stats(kNonWords, kWords);
  CommandResult r = run({"-S"});
  ASSERT_EQ(r.status, 0) << r.err;
  Dict d = dict();
  EXPECT_EQ(d.novel, 0u);
  EXPECT_EQ(d.lookback, 2u);
  const Table all[2] = {kNonWords, kWords};
  const Table none[2] = {{}, {}};
  expect_dictionary(d, 2, all, none, all);
  // The token "" first, the escape (also "") last; the escapes count the
  // entries seen once: "" and ". ", and "", "Zed", "cats", "to", "\xe9t\xe9".
  EXPECT_EQ(d.cls[1].list.texts.front(), "");
  EXPECT_EQ(d.cls[1].list.texts.back(), "");
  EXPECT_NE(r.err.find("qv_compression_dict : Num words           :        8 ->        9\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Num non-words       :        4 ->        5\n"), std::string::npos);
  EXPECT_NE(r.err.find("Chars of words      :       21 ->       21\n"), std::string::npos);
  EXPECT_NE(r.err.find("Chars of non-words  :        5 ->        5\n"), std::string::npos);
  EXPECT_NE(r.err.find("Mem usage           :       74 ->       82\n"), std::string::npos);
  EXPECT_EQ(r.err.find("Dictionary limit"), std::string::npos);
}

// Every kind and selection method, against the entries it must keep.
TEST_F(CompressionDict, KindsAndSelectionMethods) {
  write_stats(kNonWords, kWords);
  const Table all[2] = {kNonWords, kWords};
  // Costs are length + 4. Method 2 takes "the"(6) " "(5) "cat"(3) "cot"(2)
  // ", "(2), then the entries seen once, longest first; method 1 takes the
  // two "" (occurrence 0), " ", "cat", "the", ", ", "cot", "to", ...
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t kind;
    std::set<std::string> kept_non_words, kept_words;  // {"*"}: all
    bool limit_line;
  } cases[] = {
      {"complete", {"-C"}, 0, {"*"}, {"*"}, false},
      {"complete ignores the method", {"-C", "-2", "-k", "0"}, 0, {"*"}, {"*"}, false},
      {"partial, method 0", {"-P"}, 1, {"*"}, {"*"}, false},
      {"static, method 0", {"-S", "-0", "-k", "0.01"}, 2, {"*"}, {"*"}, false},
      {"partial, method 1, budget 0", {"-P", "-1", "-k", "0"}, 1, {}, {}, true},
      {"partial, method 2, budget 0", {"-P", "-2"}, 1, {}, {}, true},
      {"static, method 1, budget 0", {"-S", "-1"}, 2, {}, {}, true},
      {"static, method 2, budget 0", {"-2", "-S", "-k", "0"}, 2, {}, {}, true},
      // 20 bytes: 4 + 4 + 5 + 7 = 20 reaches the budget exactly.
      {"method 1, 20 bytes", {"-P", "-1", "-k", "0.02"}, 1, {"", " "}, {"", "cat"}, true},
      // 21 bytes: "the" still goes in and carries the total to 27.
      {"method 1, 21 bytes", {"-P", "-1", "-k", "0.0205078125"}, 1, {"", " "}, {"", "cat", "the"}, true},
      // 7 + 5 + 7 = 19 is below 20, so "cot" goes in too (26).
      {"method 2, 20 bytes", {"-S", "-2", "-k", "0.02"}, 2, {" "}, {"the", "cat", "cot"}, true},
      {"method 2, 27 bytes", {"-P", "-2", "-k", "0.0263671875"}, 1, {" ", ", "}, {"the", "cat", "cot"}, true},
      {"method 2, all fit", {"-P", "-2", "-k", "1"}, 1, {"*"}, {"*"}, true},
      {"last option wins", {"-P", "-1", "-2", "-k", "0.02", "-S"}, 2, {" "}, {"the", "cat", "cot"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    Table kept[2], discarded[2];
    const std::set<std::string>* sets[2] = {&c.kept_non_words, &c.kept_words};
    for (int k = 0; k < 2; k++) {
      bool everything = sets[k]->count("*") != 0;
      kept[k] = everything ? all[k] : only(all[k], *sets[k]);
      discarded[k] = everything ? Table{} : only(all[k], *sets[k], false);
    }
    expect_dictionary(dict(), c.kind, kept, discarded, all);
    EXPECT_EQ(r.err.find("Dictionary limit of") != std::string::npos, c.limit_line) << r.err;
  }
}

TEST_F(CompressionDict, NovelMethodsOfTheStaticKind) {
  write_stats(kNonWords, kWords);
  const Table all[2] = {kNonWords, kWords};
  const Table none[2] = {{}, {}};
  struct Case {
    const char* option;
    uint32_t novel;
  } cases[] = {{"-H", 0}, {"-B", 1}, {"-D", 2}, {"-Y", 3}, {"-M", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_EQ(run({"-S", c.option}).status, 0);
    Dict d = dict();  // methods 1 to 4 store no character or length code
    EXPECT_EQ(d.novel, c.novel);
    expect_dictionary(d, 2, all, none, all);
    // Only the static kind records the method.
    ASSERT_EQ(run({"-P", c.option}).status, 0);
    EXPECT_EQ(dict().novel, 0u);
  }
}

// A budget of 0 under method 3 keeps nothing; a budget below every cost
// lets the greedy fill take "the" alone, and no exchange follows: the
// other entries would need room the budget does not have, and none of
// them saves more than "the".
TEST_F(CompressionDict, SavingsMethodWithTinyBudgets) {
  write_stats(kNonWords, kWords);
  const Table all[2] = {kNonWords, kWords};
  struct Case {
    const char* budget;
    std::set<std::string> kept_words;
  } cases[] = {{"0", {}}, {"0.001", {"the"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    CommandResult r = run({"-P", "-3", "-k", c.budget});
    ASSERT_EQ(r.status, 0) << r.err;
    const Table kept[2] = {{}, only(kWords, c.kept_words)};
    const Table discarded[2] = {kNonWords, only(kWords, c.kept_words, false)};
    expect_dictionary(dict(), 1, kept, discarded, all);
    EXPECT_NE(r.err.find("Keep -> Discard        :        0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Discard -> Keep        :        0\n"), std::string::npos);
    EXPECT_NE(r.err.find("Huffman Recalculations :        0\n"), std::string::npos);
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos);
  }
}

// Method 3 on entries whose exchanges go round in a cycle: with 14 or 15
// bytes "bc" and "b" (or "bb") take each other's place for as long as one
// lets them, since each one's saving drops once it is kept.
TEST_F(CompressionDict, SavingsMethodEndsOnCyclingExchanges) {
  const Table non_words = {{"", 198, 75}, {"kk", 146, 28}};
  const Table words = {{"abba", 104, 10}, {"aca", 4, 23}, {"b", 166, 91}, {"bac", 4, 29}, {"bb", 187, 41},
                       {"bc", 159, 7},    {"bcc", 4, 57}, {"cc", 87, 94},  {"cca", 5, 20}};
  write_stats(non_words, words);
  for (const char* budget : {"0.013671875", "0.0146484375"}) {
    SCOPED_TRACE(budget);
    CommandResult r = run({"-P", "-3", "-k", budget});
    ASSERT_EQ(r.status, 0) << r.err;
    Dict d = dict();
    // Whatever is kept, the two sets still split the entries and the
    // codes follow from them.
    const Table all[2] = {non_words, words};
    Table kept[2], discarded[2];
    for (int c = 0; c < 2; c++) {
      std::set<std::string> in;
      if (d.cls[c].has_list)
        in.insert(d.cls[c].list.texts.begin(), d.cls[c].list.texts.end() - 1);
      kept[c] = only(all[c], in);
      discarded[c] = only(all[c], in, false);
    }
    expect_dictionary(d, 1, kept, discarded, all);
    EXPECT_NE(r.err.find("Huffman Recalculations :"), std::string::npos);
  }
}

// ---- the word lists --------------------------------------------------------------------

// Four equally frequent words get codes of length 2 and the lone non-word a
// code of length 1. With blocks of 4 the first entry of a block is whole
// (+4 for its offset) and the others drop their shared prefix: words
// 8 + 2 + 2 + 2, non-words 0 + 1 + 4. With -l 1 every entry is whole and
// costs its length and 4; with -l 2 "abe" opens the second block.
TEST_F(CompressionDict, FrontCodingAndBlockedSizes) {
  write_stats({{"", 1, 0}}, {{"abc", 1, 1}, {"abd", 1, 2}, {"abe", 1, 3}, {"b", 1, 4}});
  struct Case {
    std::vector<std::string> args;
    uint32_t lookback;
    uint32_t word_size, mem_reqd;
  } cases[] = {
      {{"-C"}, 2, 10, 19},
      {{"-C", "-l", "4"}, 2, 10, 19},
      {{"-C", "-l", "1"}, 0, 14, 30},
      {{"-C", "-l", "2"}, 1, 12, 25},
      {{"-C", "-l", "8"}, 3, 10, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    CommandResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    Dict d = dict();
    EXPECT_EQ(d.lookback, c.lookback);
    const WordList& w = d.cls[1].list;
    EXPECT_EQ(w.texts, (std::vector<std::string>{"abc", "abd", "abe", "b"}));
    EXPECT_EQ(w.coded, (std::vector<std::string>{"\x03" "abc", "\x21" "d", "\x21" "e", "\x01" "b"}));
    EXPECT_EQ(w.hd.min, 2);
    EXPECT_EQ(w.hd.max, 2);
    EXPECT_EQ(w.sizes[2], c.word_size);
    EXPECT_EQ(w.uncompressed, 14u);
    const WordList& nw = d.cls[0].list;
    ASSERT_EQ(nw.hd.num, 1);
    EXPECT_EQ(nw.hd.clens[0], 1);  // a single entry still has a 1-bit code
    EXPECT_EQ(nw.hd.lencount[1], 1);
    EXPECT_EQ(nw.hd.min_code[1], 0u);
    EXPECT_EQ(nw.sizes[1], 1u);
    char line[64];
    std::snprintf(line, sizeof line, "Actual mem required : %8u\n", c.mem_reqd);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
}

// Selection by frequency scrambles the entries; the lists come out in
// `compare` order (unsigned bytes) all the same.
TEST_F(CompressionDict, ListsAreInCompareOrder) {
  Table words;
  for (int i = 0; i < 60; i++) {
    std::string t(1 + i % 5, static_cast<char>("aZ\xe9" "b\x80"[i % 5]));
    t[0] = static_cast<char>('A' + i);
    words.push_back({t, static_cast<uint32_t>(1 + (i * 37) % 11), static_cast<uint32_t>(i)});
  }
  std::sort(words.begin(), words.end(), [](const Entry& a, const Entry& b) { return text_less(a.text, b.text); });
  write_stats(kNonWords, words);
  ASSERT_EQ(run({"-P", "-2", "-k", "0.2"}).status, 0);
  Dict d = dict();
  const std::vector<std::string>& t = d.cls[1].list.texts;
  ASSERT_GT(t.size(), 3u);
  for (size_t i = 1; i + 1 < t.size(); i++) EXPECT_TRUE(text_less(t[i - 1], t[i])) << i;
}

// ---- options and errors ---------------------------------------------------------------

TEST_F(CompressionDict, UsageAndRefusals) {
  write_stats(kNonWords, kWords);
  const std::string usage =
      "usage: qv_compression_dict [-l lookback] [-f input_file][-d data directory] [-h] "
      "[-0|-1|-2|-3] [-C|-P|-S] [-k mem (Kb)]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-h"}, usage},
      {{"-x"}, usage},
      {{"-k"}, usage},  // an option without its argument
      {{"-l", "3"}, "qv_compression_dict : The lookback value must be a power of 2\n"},
      {{"-l", "0"}, "qv_compression_dict : The lookback value must be a power of 2\n"},
      {{"-l", "-4"}, "qv_compression_dict : The lookback value must be a power of 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    fs::remove(dir.file("c.text.dict"));
    CommandResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(file_exists(dir.file("c.text.dict")));
  }
}

TEST_F(CompressionDict, MissingOrForeignStatistics) {
  CommandResult r = run({"-S"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message, "qv_compression_dict : Unable to open \"" + dir.file("c.text.stats") + "\": " +
                           std::strerror(ENOENT));
  write_file(dir.file("c.text.stats"), std::string("\0DVQ", 4) + stats_bytes(kNonWords, kWords).substr(4));
  r = run({"-S"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message, "qv_compression_dict : Wrong QV magic number \"" + dir.file("c.text.stats") + "\"");
}

// Every cut of a valid file, and damaged counts and lengths, end with a
// fatal error naming the file (and never read past the bytes there are).
TEST_F(CompressionDict, DamagedStatisticsAreRefused) {
  const std::string good = stats_bytes(kNonWords, kWords);
  const std::string path = dir.file("c.text.stats");
  for (size_t n = 0; n < good.size(); n++) {
    write_file(path, good.substr(0, n));
    CommandResult r = run({"-S"});
    ASSERT_EQ(r.status, 1) << "cut at " << n;
    EXPECT_NE(r.message.find("\"" + path + "\""), std::string::npos) << "cut at " << n << ": " << r.message;
    if (n >= 4) {
      EXPECT_NE(r.message.find("is truncated"), std::string::npos) << n << ": " << r.message;
    }
  }
  // Offsets: counters at 4, non-word table at 12, its first entry at 20,
  // the length byte of " " at 20 + 9 + 8 = 37.
  struct Case {
    const char* name;
    size_t at;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"a text of 16 bytes", 37, "\x10", "is corrupt: a non-word of 16 bytes"},
      {"a text of 255 bytes", 37, "\xff", "is corrupt: a non-word of 255 bytes"},
      {"texts beyond mem_for_frags", 16, std::string("\x05\0\0\0", 4), "is corrupt: the non-words exceed their 5 bytes"},
      {"a count the file cannot hold", 12, "\xff\xff\xff\x7f", "is truncated"},
      {"a count of 2^32 - 1", 12, "\xff\xff\xff\xff", "is truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad.replace(c.at, c.bytes.size(), c.bytes);
    write_file(path, bad);
    CommandResult r = run({"-S"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, "qv_compression_dict : The statistics file \"" + path + "\" " + c.error);
  }
}

// The reader on its own: entries, counters and texts as in the file, and
// bytes after the word table are no concern of it.
TEST(TextStatsReader, ReadsTheTables) {
  TempDir dir;
  set_basepath(dir.path().c_str());
  write_file(dir.file("r.text.stats"), stats_bytes(kNonWords, kWords) + "trailing");
  text_stats s;
  read_text_stats("r", &s);
  set_basepath(nullptr);
  EXPECT_EQ(s.csh.num_docs, 3u);
  EXPECT_EQ(s.csh.num_bytes, 40u);
  const Table* expected[2] = {&kNonWords, &kWords};
  for (int c = 0; c < 2; c++) {
    const text_stats_table& t = s.tables[c];
    ASSERT_EQ(t.num_frags, expected[c]->size());
    uint32_t mem = 0;
    for (uint32_t i = 0; i < t.num_frags; i++) {
      const Entry& e = (*expected[c])[i];
      EXPECT_EQ(t.entries[i].wcnt, e.freq);
      EXPECT_EQ(t.entries[i].occurance_num, e.occur);
      EXPECT_EQ(std::string(str255_view(t.entries[i].word)), e.text);
      mem += static_cast<uint32_t>(e.text.size()) + 1;
    }
    EXPECT_EQ(t.mem_for_frags, mem);
  }
}

// ---- real text ---------------------------------------------------------------------------

namespace {

// One text statistics file over real documents, made once by the first run
// of the driver: the Python standard library's modules, then the corpora.
class RealTextDict : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_dir = new TempDir;
    std::string all = terminated_source(python_documents());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(qv_test::corpora_dir(), ec))
      if (e.path().extension() == ".src") all += read_file(e.path().string()) + '\x02';
    if (all.empty()) return;
    write_file(source_dir->file("source"), all);
    CommandResult r = run_command(qv_passes_main, {"qv_passes", "-f", "c", "-d", source_dir->path(), "-T1",
                                                   source_dir->file("source")});
    set_basepath(nullptr);
    if (r.status != 0) return;
    set_basepath(source_dir->path().c_str());
    text_stats s;
    read_text_stats("c", &s);
    set_basepath(nullptr);
    for (int c = 0; c < 2; c++)
      for (uint32_t i = 0; i < s.tables[c].num_frags; i++) {
        const text_stats_entry& e = s.tables[c].entries[i];
        all_entries[c].push_back({std::string(str255_view(e.word)), e.wcnt, e.occurance_num});
      }
  }
  static void TearDownTestSuite() {
    delete source_dir;
    source_dir = nullptr;
  }
  void SetUp() override {
    if (all_entries[1].empty()) GTEST_SKIP() << "no real text to gather statistics from";
  }
  void TearDown() override { set_basepath(nullptr); }

  CommandResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"qv_compression_dict", "-d", source_dir->path(), "-f", "c"});
    return run_command(qv_compression_dict_main, args);
  }

  static TempDir* source_dir;
  static Table all_entries[2];
};

TempDir* RealTextDict::source_dir = nullptr;
Table RealTextDict::all_entries[2];

}  // namespace

TEST_F(RealTextDict, EveryKindAndMethod) {
  const int budget = 40 * 1024;
  struct Case {
    std::vector<std::string> args;
    uint32_t kind;
    int method;
  } cases[] = {
      {{"-S"}, 2, 0},
      {{"-C", "-l", "16"}, 0, 0},
      {{"-P", "-1", "-k", "40"}, 1, 1},
      {{"-S", "-2", "-k", "40"}, 2, 2},
      {{"-P", "-3", "-k", "40"}, 1, 3},
      {{"-S", "-3", "-k", "40", "-B"}, 2, 3},
  };
  const Table* all = all_entries;
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    CommandResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    Dict d = decode_dict(read_file(source_dir->file("c.text.dict")));
    Table kept[2], discarded[2];
    int64_t cost = 0;
    for (int k = 0; k < 2; k++) {
      std::set<std::string> in;
      if (d.cls[k].has_list)
        in.insert(d.cls[k].list.texts.begin(), d.cls[k].list.texts.end() - (c.kind == 0 ? 0 : 1));
      kept[k] = only(all[k], in);
      discarded[k] = only(all[k], in, false);
      for (const Entry& e : kept[k]) cost += static_cast<int64_t>(e.text.size()) + 4;
    }
    expect_dictionary(d, c.kind, kept, discarded, all);
    if (c.method == 0) {
      EXPECT_EQ(kept[0].size(), all[0].size());
      EXPECT_EQ(kept[1].size(), all[1].size());
      continue;
    }
    // Only the last entry of the greedy fill may pass the budget (by less
    // than the cost of a 15-byte entry); methods 1 and 2 stop only there.
    EXPECT_LT(cost, budget + 19);
    if (c.method != 3) {
      EXPECT_GE(cost, budget);
    }
    // Methods 1 and 2 keep a head of their order: nothing discarded comes
    // before anything kept.
    auto rank = [&](const Entry& e) {
      return c.method == 1 ? std::make_pair(-int64_t{e.occur}, int64_t{0})
                           : std::make_pair(int64_t{e.freq}, static_cast<int64_t>(e.text.size()));
    };
    if (c.method == 1 || c.method == 2) {
      std::pair<int64_t, int64_t> lowest_kept{INT64_MAX, INT64_MAX}, highest_discarded{INT64_MIN, INT64_MIN};
      for (int k = 0; k < 2; k++) {
        for (const Entry& e : kept[k]) lowest_kept = std::min(lowest_kept, rank(e));
        for (const Entry& e : discarded[k]) highest_discarded = std::max(highest_discarded, rank(e));
      }
      EXPECT_GE(lowest_kept, highest_discarded);
    }
  }
}
