// The text statistics pass: ".text.stats" byte for byte, counts and
// first-appearance numbers, order, real text, allocation failures and the
// allocation-free inner loop.
#include <gtest/gtest.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/xmalloc.h"
#include "src/collection/build_settings.h"
#include "src/collection/files.h"
#include "src/text/statistics_pass.h"
#include "src/collection/word_rule.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;
namespace fs = std::filesystem;

namespace {

// Runs the statistics pass and compares the file it writes with literal bytes, hand-made tables or
// counts worked out separately from the splitting functions. The fixture writes the input into a
// scratch directory and runs the command, after which stats() decodes the result through
// read_stats into one table per token class. The allocation tests put counting or failing hooks in
// place of the real ones, once around direct calls of init, process and done, and once around
// whole command runs. Base path and hooks are global to the process, so the fixture resets them
// after each test.
struct StatsEntry {
  uint32_t wcnt;
  uint32_t occurance_num;
  std::string text;
  // Compares all three fields, so comparing two tables checks counts, numbers and order at once.
  bool operator==(const StatsEntry&) const = default;
};
// Lets GoogleTest print readable entries when two tables differ.
std::ostream& operator<<(std::ostream& os, const StatsEntry& e) {
  return os << "{\"" << e.text << "\" " << e.wcnt << " #" << e.occurance_num << "}";
}

struct Stats {
  uint32_t num_docs = 0;
  // Separators are not counted: "to be", an empty document and "or not to be" make 5 + 0 + 12 =
  // 17.
  uint32_t num_bytes = 0;
  std::vector<StatsEntry> tables[2];  // by token class
};

// Decodes ".text.stats", checking the layout's own sums as it goes.
void read_stats(const std::string& path, Stats* out) {
  std::string file = read_file(path);
  le::Reader r(bytes(file), file.size());
  // ASSERT macros need a function returning void, hence the result through `out`.
  ASSERT_EQ(r.u32(), MAGIC_TEXT_STATS);
  out->num_docs = r.u32();
  out->num_bytes = r.u32();
  for (auto& table : out->tables) {
    uint32_t num_frags = r.u32();
    uint32_t mem_for_frags = r.u32();
    uint32_t mem = 0;
    // The test of r.ok() ends the loop on a truncated file, whatever count its header claims.
    for (uint32_t i = 0; i < num_frags && r.ok(); i++) {
      StatsEntry e;
      e.wcnt = r.u32();
      e.occurance_num = r.u32();
      uint8_t n = r.u8();
      const unsigned char* p = r.take(n);
      if (p) e.text.assign(reinterpret_cast<const char*>(p), n);
      // Each string costs its length byte as well: a table of "" and " " takes 1 + 2 = 3.
      mem += n + 1;
      table.push_back(e);
    }
    EXPECT_EQ(mem, mem_for_frags);
  }
  ASSERT_TRUE(r.ok()) << "truncated " << path;
  EXPECT_EQ(r.remaining(), 0u) << "bytes after the word table";
}

class TextPass1 : public testing::Test {
 protected:
  void TearDown() override {
    set_basepath(nullptr);
    reset_allocation_hooks();
  }
  // Runs "qv_passes -T1" over `input` as collection "c" in the directory.
  CommandResult run(const std::string& input, std::vector<std::string> extra = {}) {
    write_file(dir.file("in"), input);
    std::vector<std::string> args = {"qv_passes", "-f", "c", "-d", dir.path(), "-T1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir.file("in"));
    return run_command(qv_passes_main, args);
  }
  Stats stats() {
    Stats s;
    // A fatal failure leaves only read_stats; the caller goes on with whatever was decoded by
    // then, and the test is already marked as failed.
    read_stats(dir.file("c.text.stats"), &s);
    return s;
  }
  TempDir dir;
};

// Builds one entry as it lies in the file: count, number, length byte, text. The text can be at
// most 255 bytes.
std::string entry(uint32_t wcnt, uint32_t occ, const std::string& text) {
  return u32le(wcnt) + u32le(occ) + std::string(1, static_cast<char>(text.size())) + text;
}

}  // namespace

TEST_F(TextPass1, FileLayoutByteForByte) {
  // Empty collection: both tables hold only the empty string.
  ASSERT_EQ(run("").status, 0);
  // One string, one byte of string storage, then the empty string with count 1 and number 0.
  std::string empty_table = u32le(1) + u32le(1) + entry(1, 0, "");
  EXPECT_EQ(read_file(dir.file("c.text.stats")),
            std::string("DSVQ") + u32le(0) + u32le(0) + empty_table + empty_table);

  // "a b": "a" is met first (0), then " " (1), then "b" (2).
  ASSERT_EQ(run("a b").status, 0);
  // One document of three bytes. The word table takes 1 + 2 + 2 = 5 bytes for "", "a" and "b".
  EXPECT_EQ(read_file(dir.file("c.text.stats")),
            std::string("DSVQ") + u32le(1) + u32le(3) +              //
                u32le(2) + u32le(3) + entry(1, 0, "") + entry(1, 1, " ") +  // non-words
                u32le(3) + u32le(5) + entry(1, 0, "") + entry(1, 0, "a") + entry(1, 2, "b"));
}

// Both tables draw their numbers from one counter, while "" is there from the start with count 1
// and number 0 and uses none up. So with 20 letters the first word gets 0, the empty non-word
// between the pieces only raises "" to 2, and "pqrst" gets 1.
TEST_F(TextPass1, CountsNumbersAndOrder) {
  using E = StatsEntry;
  struct Case {
    const char* name;
    std::string input;
    uint32_t docs, bytes;
    std::vector<E> non_words, words;
  } cases[] = {
      {"starts with a non-word", " x", 1, 2, {{1, 0, ""}, {1, 0, " "}}, {{1, 0, ""}, {1, 1, "x"}}},
      {"compare order, unsigned bytes", "abc ab B a \xe9t\xe9", 1, 14,
       {{1, 0, ""}, {4, 1, " "}},
       {{1, 0, ""}, {1, 3, "B"}, {1, 4, "a"}, {1, 2, "ab"}, {1, 0, "abc"}, {1, 5, "\xe9t\xe9"}}},
      {"20 letters: 15, an empty non-word, 5", "abcdefghijklmnopqrst", 1, 20,
       {{2, 0, ""}},
       {{1, 0, ""}, {1, 0, "abcdefghijklmno"}, {1, 1, "pqrst"}}},
      {"a fifth digit starts a new word", "1234567", 1, 7,
       {{2, 0, ""}}, {{1, 0, ""}, {1, 0, "1234"}, {1, 1, "567"}}},
      {"counts over documents; empty documents", "to be\x02\x02or not to be\x02", 3, 17,
       {{1, 0, ""}, {4, 1, " "}},
       {{1, 0, ""}, {2, 2, "be"}, {1, 4, "not"}, {1, 3, "or"}, {2, 0, "to"}}},
      {"long punctuation: 15 bytes, an empty word", std::string(17, '.'), 1, 17,
       {{1, 0, ""}, {1, 1, ".."}, {1, 0, std::string(15, '.')}}, {{2, 0, ""}}},
  };
  for (const auto& c : cases) {
    auto result = run(c.input);
    // Stops here because all cases share one directory, where the stats file of the case before
    // may still lie.
    ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
    Stats s = stats();
    EXPECT_EQ(s.num_docs, c.docs) << c.name;
    EXPECT_EQ(s.num_bytes, c.bytes) << c.name;
    EXPECT_EQ(s.tables[NON_WORD_CLASS], c.non_words) << c.name;
    EXPECT_EQ(s.tables[WORD_CLASS], c.words) << c.name;
  }
}

namespace {

// The statistics computed here, from the splitting functions alone.
Stats expected_stats(const std::vector<std::string>& docs) {
  // Follows the rules of the pass with ordered maps in place of its hash tables, so the two share
  // only the splitting.
  Stats s;
  std::map<std::string, StatsEntry> tables[2];
  uint32_t next = 0;
  // The empty string is entered beforehand without advancing `next`, so the first new token still
  // gets number 0.
  for (int k = 0; k < 2; k++) tables[k][""] = {1, 0, ""};
  for (const auto& d : docs) {
    s.num_docs++;
    s.num_bytes += static_cast<uint32_t>(d.size());
    split_document(bytes(d), d.size(), [&](int k, const unsigned char* t) {
      std::string text(str255_view(t));
      // Inserts only an unseen text, with count 0 and the next number. The increment below then
      // serves new and known tokens alike, and a known token keeps its first number.
      auto [it, fresh] = tables[k].try_emplace(text, StatsEntry{0, next, text});
      if (fresh) next++;
      it->second.wcnt++;
    });
  }
  // std::string orders unsigned bytes, a prefix first, as `compare` does.
  for (int k = 0; k < 2; k++)
    for (auto& [text, e] : tables[k]) s.tables[k].push_back(e);
  return s;
}

}  // namespace

TEST_F(TextPass1, RealTextCountsMatchIndependentSplitting) {
  struct Source {
    const char* name;
    std::vector<std::string> docs;
  } sources[] = {{"python", python_documents()}, {"corpora", corpus_documents()}};
  int tried = 0;
  for (const auto& src : sources) {
    if (src.docs.empty()) continue;
    tried++;
    // Each document gets its own 0x02, so empty ones are counted too; a document holding that byte
    // itself would be split in two.
    auto result = run(terminated_source(src.docs));
    ASSERT_EQ(result.status, 0) << src.name << ": " << result.err;
    Stats got = stats();
    Stats want = expected_stats(src.docs);
    EXPECT_EQ(got.num_docs, want.num_docs) << src.name;
    EXPECT_EQ(got.num_bytes, want.num_bytes) << src.name;
    for (int k = 0; k < 2; k++) {
      // Guards against a match of two nearly empty tables.
      EXPECT_GT(got.tables[k].size(), 100u) << src.name;
      // A plain truth test, so that a mismatch does not print both tables in full.
      EXPECT_TRUE(got.tables[k] == want.tables[k]) << src.name << " class " << k;
      for (size_t i = 1; i < got.tables[k].size(); i++) {
        std::string a = str255_make(got.tables[k][i - 1].text), b = str255_make(got.tables[k][i].text);
        // Strictly less, so a string listed twice fails as well as one out of order.
        ASSERT_LT(compare(bytes(a), bytes(b)), 0) << src.name << " entry " << i;
      }
    }
  }
  if (tried == 0) GTEST_SKIP() << "no real text found";
}

// ---- allocation ------------------------------------------------------------------

namespace {


// `count` distinct words of six small letters, one blank after each.
std::string distinct_words(size_t count, size_t from = 0) {
  std::string doc;
  for (size_t i = from; i < from + count; i++) {
    size_t v = i;
    // Writes i in base 26, lowest digit first, so 27 gives "bbaaaa". Words are distinct for
    // numbers below 26^6, and six letters stay below the 15 at which a word is cut.
    for (int k = 0; k < 6; k++, v /= 26) doc += static_cast<char>('a' + v % 26);
    doc += ' ';
  }
  return doc;
}

// Growths of a table that starts with `used` entries in INITIAL_TABLE_SIZE
// slots and takes `count` more.
size_t growths_for(size_t used, size_t count) {
  // Must equal INITIAL_TABLE_SIZE. The table grows once it is half full: 7927 / 2 is 3963, so
  // starting from 12 entries the 3951st new word causes the first growth.
  size_t size = 7927, n = 0;
  for (size_t i = 0; i < count; i++)
    if (++used >= size / 2) {
      size = prime(2 * size);
      n++;
    }
  return n;
}

}  // namespace

TEST_F(TextPass1, InnerLoopAllocatesOnlyForNewStringsAndGrowth) {
  // The pass is called directly here, so the test itself must set the base path and settings
  // before init.
  set_basepath(dir.path().c_str());
  reset_pass_settings();
  // Has to be in place before init_text_1, so that each block the pass later frees was also
  // recorded when it was allocated.
  AllocationWatch watch;
  ASSERT_EQ(init_text_1("c"), 0);
  std::string text = "The quick brown fox, the lazy dog; 1234 5678 and the fox again!\n";
  ASSERT_EQ(process_text_1(bytes(text), text.size()), 0);
  // The first document brings in all its tokens; repeating it must leave this count as it is.
  size_t after_first = AllocationWatch::calls;
  for (int i = 0; i < 500; i++) ASSERT_EQ(process_text_1(bytes(text), text.size()), 0);
  EXPECT_EQ(AllocationWatch::calls, after_first) << "known tokens must cost no allocation";

  // 20000 new words: one allocation per growth of the word table and none
  // else (the table slots hold the strings).
  std::string words = distinct_words(20000);
  ASSERT_EQ(process_text_1(bytes(words), words.size()), 0);
  // The word table already holds "" and the 11 distinct words of the sentence, with "The" and
  // "the" counted apart. The blanks between the new words are known by now, so the non-word table
  // does not grow.
  EXPECT_EQ(AllocationWatch::calls - after_first, growths_for(1 + 11, 20000));
  ASSERT_EQ(done_text_1("c"), 0);
  EXPECT_TRUE(AllocationWatch::live->empty()) << "done releases everything";
}

TEST_F(TextPass1, AllocationFailuresAreReportedAndLeakNothing) {
  // Enough distinct 15-letter words for several growths of the table.
  std::string input;
  // Four base-26 digits already tell 70000 words apart (26^4 = 456976), and 15 letters is the
  // longest word that is not cut.
  for (size_t i = 0; i < 70000; i++) {
    size_t v = i;
    for (int k = 0; k < 15; k++, v /= 26) input += static_cast<char>('a' + v % 26);
    input += ' ';
  }
  write_file(dir.file("in"), input);
  set_basepath(dir.path().c_str());
  std::string complete;
  {
    auto ok = run_command(qv_passes_main, {"qv_passes", "-f", "c", "-T1", dir.file("in")});
    ASSERT_EQ(ok.status, 0) << ok.err;
    complete = read_file(dir.file("c.text.stats"));
  }
  std::set<std::string> seen;
  // Fails the first allocation, then the second and so on, one run each, until a run ends without
  // reaching call k.
  for (long k = 0;; k++) {
    AllocationWatch watch;
    // Set after the watch is built, because its constructor resets the number to -1.
    AllocationWatch::fail_at = k;
    // Removes the file of the run before, so that it cannot pass for the output of this one.
    fs::remove(dir.file("c.text.stats"));
    auto result = run_command(qv_passes_main, {"qv_passes", "-f", "c", "-T1", dir.file("in")});
    EXPECT_TRUE(AllocationWatch::live->empty()) << "allocation " << k << " failed: blocks left";
    // Calls are numbered from 0, so a run with 12 calls never reaches k = 12: nothing failed, it
    // must succeed, and the loop ends.
    if (AllocationWatch::calls <= static_cast<size_t>(k)) {
      EXPECT_EQ(result.status, 0);
      break;
    }
    for (const char* m : {"Unable to allocate memory for table", "Out of memory"})
      if (result.err.find(std::string("text.pass1 : ") + m) != std::string::npos ||
          result.err.find(std::string("qv_passes : ") + m) != std::string::npos)
        seen.insert(m);
    if (result.status == 0) {
      // Only a failed shrink of a table lets the run go on; its file is whole.
      EXPECT_NE(result.err.find("text.pass1 : Out of memory\n"), std::string::npos) << k;
      EXPECT_EQ(read_file(dir.file("c.text.stats")), complete) << k;
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(result.message.find("Error during init of \"text.pass1\"") != std::string::npos ||
                  result.message.find("Error during processing of \"text.pass1\"") != std::string::npos ||
                  result.message.find("Unable to allocate") != std::string::npos)
          << k << ": " << result.message;
    }
  }
  // Both messages must have turned up in some run, which shows that the failures reached both
  // kinds of allocation.
  EXPECT_EQ(seen, (std::set<std::string>{"Unable to allocate memory for table", "Out of memory"}));
}

TEST_F(TextPass1, UncreatableStatsFileFailsDone) {
  // The input is empty and readable, so the run gets through init and processing and fails only
  // when done opens the output in a directory that does not exist.
  auto result = run_command(qv_passes_main, {"qv_passes", "-f", "c", "-d", dir.file("missing"),
                                             "-T1", "/dev/null"});
  EXPECT_EQ(result.status, 1);
  const std::string cause =
      "Unable to open \"" + dir.file("missing") + "/c.text.stats\": " + std::strerror(ENOENT);
  EXPECT_NE(result.err.find("qv_passes : " + cause + "\n"), std::string::npos) << result.err;
  // The cause appears twice: alone on standard error, and in the final message behind the name of
  // the phase that failed.
  EXPECT_EQ(result.message, "qv_passes : Error during done of \"text.pass1\": " + cause);
}
