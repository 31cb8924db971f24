// Skips at inversion levels 1 (no counts) and 3 (paragraphs), with blocks
// of 8 postings so that every list of the small collection has many: the
// queries answer the same with them as by decoding the lists in full, for
// the cosine measure and BM25, and BM25 the same again over skips of
// version 1, which have no bounds for it.
#include "src/invert/skip_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/messages.h"
#include "src/collection/files.h"
#include "src/collection/words.h"
#include "src/invert/document_words.h"
#include "src/query/collection_index.h"
#include "src/query/search.h"
#include "tests/cpp/test_support.h"

namespace {

using namespace qv;

// Generates a random but repeatable collection, indexes it by running the command entry points in
// process, and uses the same index as its own reference. Query results taken while no skip file
// exists are kept in order and compared with those taken after one is written, so the query lists
// must come out identical on each call. Other tests recount document lengths from the source text,
// feed altered length files to DocumentWords, and check the checksum and the upward rounding to
// float. Word order in the table matters, since the first positions are drawn most often.
const char* const WORDS[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                             "iota", "kappa", "lambda", "mu"};

// 9,000 documents (enough for ranking to take MaxScore) of words drawn
// unevenly (alpha in most, mu in few), some in several paragraphs.
std::string source_documents() {
  // The fixed seed makes repeated calls return the same text; the length test calls this again to
  // recompute what build() wrote.
  std::mt19937 rng(7);
  std::string text;
  for (int d = 0; d < 9000; d++) {
    if (d) text += '\x02';
    const int words = 1 + static_cast<int>(rng() % 6);
    for (int w = 0; w < words; w++) {
      // Draws past the table are clamped to its last word: mu gets the whole tail, 0.7^11 or about
      // 2%, against 30% for alpha. Without the clamp the index would run off the array.
      const size_t k = std::min<size_t>(std::size(WORDS) - 1, static_cast<size_t>(std::geometric_distribution<>(0.3)(rng)));
      text += WORDS[k];
      text += (rng() % 9 == 0) ? '\x03' : ' ';
    }
  }
  return text;
}

// Builds the collection "c" in `d` at `level` with the commands; at level 1
// there are no weights, so no ranking.
void build(const std::string& d, int level) {
  const std::string source = d + "/src";
  qv_test::write_file(source, source_documents());
  const std::string lv = "-" + std::to_string(level);
  struct Step {
    int (*command)(int, char**);
    std::vector<std::string> args;
  } runs[] = {
      {qv_passes_main, {"qv_passes", "-d", d, "-f", "c", lv, "-t", "10", "-T1", "-I1", source}},
      {qv_perf_hash_build_main, {"qv_perf_hash_build", "-d", d, "-f", "c"}},
      {qv_compression_dict_main, {"qv_compression_dict", "-d", d, "-f", "c", "-S"}},
      {qv_passes_main, {"qv_passes", "-d", d, "-f", "c", lv, "-t", "10", "-T2", "-I2", source}},
      {qv_weights_build_main, {"qv_weights_build", "-d", d, "-f", "c", "-b", "6"}},
      {qv_invf_dict_main, {"qv_invf_dict", "-d", d, "-f", "c", "-b", "4096"}},
  };
  for (Step& step : runs) {
    if (level == 1 && step.command == qv_weights_build_main) continue;
    qv_test::CommandResult r = qv_test::run_command(step.command, step.args);
    ASSERT_EQ(r.status, 0) << step.args[0] << ": " << r.message;
  }
  set_basepath(nullptr);
  // The explicit length of 256 keeps the whole table, which a constructor taking just a C string
  // would cut at the first zero byte.
  qv_test::write_file(d + "/c" + CHARTAB_SUFFIX,
                      std::string(reinterpret_cast<const char*>(getAllowedCharacters()), 256));
}

// Seeded afresh on each call, so every caller gets the same 150 queries in the same order; the
// tests match results to queries by position alone. A word may repeat within a query.
std::vector<std::string> queries() {
  std::vector<std::string> out;
  std::mt19937 rng(3);
  for (int i = 0; i < 150; i++) {
    std::string q;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int w = 0; w < n; w++) q += std::string(WORDS[rng() % std::size(WORDS)]) + " ";
    out.push_back(q);
  }
  return out;
}

std::vector<std::string> boolean_queries() {
  std::vector<std::string> out;
  std::mt19937 rng(4);
  const char* forms[] = {"%s AND %s", "%s %s AND %s", "%s NOT %s", "(%s OR %s) AND %s"};
  for (int i = 0; i < 150; i++) {
    const char* w[3] = {WORDS[rng() % std::size(WORDS)], WORDS[rng() % std::size(WORDS)],
                        WORDS[rng() % std::size(WORDS)]};
    char q[128];
    // The two-word forms leave the third argument unused, which snprintf permits. The longest
    // possible result, three times "epsilon" in the last form, has 32 characters, well inside the
    // buffer.
    std::snprintf(q, sizeof q, forms[i % 4], w[0], w[1], w[2]);
    out.push_back(q);
  }
  return out;
}

const RankingOptions BM25_OPTIONS[] = {{Ranking::bm25, 1.2, 0.75}, {Ranking::bm25, 2.0, 0.3},
                                       {Ranking::bm25, 0.0, 1.0}};

// BM25 results for every query, k and option set, in that order.
std::vector<std::vector<RankedResult>> bm25_results(CollectionIndex& index) {
  std::vector<std::vector<RankedResult>> out;
  // Nine results per query: result i belongs to query i / 9, k number (i / 3) % 3 and option set i
  // % 3. Index 100 is thus query 11, k = 1, option set 1, counting from 0.
  for (const std::string& q : queries())
    for (size_t k : {1, 10, 1000})
      for (const RankingOptions& options : BM25_OPTIONS) out.push_back(ranked_search(index, q, k, options));
  return out;
}

void expect_same(const std::vector<std::vector<RankedResult>>& got,
                 const std::vector<std::vector<RankedResult>>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_EQ(got[i].size(), want[i].size()) << what << " " << i;
    for (size_t r = 0; r < got[i].size(); r++) {
      EXPECT_EQ(got[i][r].document, want[i][r].document) << what << " " << i;
      // Scores are compared exactly, not within a tolerance: skipping postings must not change a
      // single floating-point result.
      EXPECT_EQ(got[i][r].score, want[i][r].score) << what << " " << i;
    }
  }
}

class SkipLevels : public testing::TestWithParam<int> {};

// Answers come from three index objects over one directory: without a skip file, with one of
// version 1, and with one of the default version. Each is opened after the file it should see is
// in place, and the first two are closed before that file is written or replaced.
TEST_P(SkipLevels, QueriesAnswerAsByFullDecoding) {
  const int level = GetParam();
  qv_test::TempDir dir;
  build(dir.path(), level);
  SkipFileKey key;
  const std::vector<uint32_t> words = count_document_words(dir.path(), "c", &key);
  const std::vector<unsigned char> lengths_file = make_lengths_file(words, key);
  qv_test::write_file(dir.file("c") + INVF_LENGTHS_SUFFIX, std::string(lengths_file.begin(), lengths_file.end()));
  // Without the file first: the reference.
  std::vector<std::vector<RankedResult>> ranked, bm25;
  std::vector<std::vector<uint32_t>> matched;
  {
    CollectionIndex full(dir.path(), "c");
    ASSERT_EQ(full.skips(), nullptr);
    bm25 = bm25_results(full);
    for (const std::string& q : boolean_queries()) matched.push_back(boolean_search(full, q));
    // Cosine ranking needs the weights that build() leaves out at level 1; BM25 and boolean
    // queries run at all three levels.
    if (level > 1)
      for (const std::string& q : queries())
        for (size_t k : {1, 10, 1000}) ranked.push_back(ranked_search(full, q, k));
  }
  const std::vector<unsigned char> first = make_skip_file(dir.path(), "c", 8, &words, 1);
  qv_test::write_file(dir.file("c") + INVF_SKIPS_SUFFIX, std::string(first.begin(), first.end()));
  {
    CollectionIndex old(dir.path(), "c");
    ASSERT_EQ(old.skips()->version(), 1u);
    expect_same(bm25_results(old), bm25, "BM25 over version 1");
  }
  const std::vector<unsigned char> bytes = make_skip_file(dir.path(), "c", 8);
  EXPECT_EQ(bytes, make_skip_file(dir.path(), "c", 8, &words));
  qv_test::write_file(dir.file("c") + INVF_SKIPS_SUFFIX, std::string(bytes.begin(), bytes.end()));
  CollectionIndex fast(dir.path(), "c");
  expect_same(bm25_results(fast), bm25, "BM25");
  ASSERT_NE(fast.skips(), nullptr);
  EXPECT_EQ(fast.skips()->block(), 8u);
  size_t i = 0, docs = 0;
  for (const std::string& q : boolean_queries()) {
    EXPECT_EQ(boolean_search(fast, q), matched[i]) << q;
    docs += matched[i++].size();
  }
  // Guards against comparing mostly empty lists: the 150 queries must match more than 50,000
  // documents in total, about 333 each on average.
  EXPECT_GT(docs, 50000u);
  i = 0;
  if (level > 1) {
    for (const std::string& q : queries()) {
      for (size_t k : {1, 10, 1000}) {
        const std::vector<RankedResult> got = ranked_search(fast, q, k);
        ASSERT_EQ(got.size(), ranked[i].size()) << q;
        for (size_t r = 0; r < got.size(); r++) {
          EXPECT_EQ(got[r].document, ranked[i][r].document) << q << " k " << k;
          EXPECT_EQ(got[r].score, ranked[i][r].score) << q << " k " << k;
        }
        i++;
      }
    }
  }
  // The bounds of every block hold what its postings score.
  ListSkips list;
  word_entry alpha;
  ASSERT_TRUE(fast.lookup("alpha", &alpha));
  ASSERT_TRUE(fast.skips()->find(alpha.ordinal, alpha.documents, &list));
  EXPECT_EQ(list.count, (alpha.documents + 7) / 8);
  const auto postings = fast.postings("alpha");
  const float* lengths = level > 1 ? fast.document_lengths() : nullptr;
  for (size_t p = 0; p < postings.size(); p++) {
    const SkipBlock& b = list.blocks[p / 8];
    // True at the last posting of a block and at the last of the list, whose final block may be
    // short. With 17 postings that is p = 7, 15 and 16.
    if (p % 8 == 7 || p + 1 == postings.size()) {
      EXPECT_EQ(b.last_doc, postings[p].first);
    }
    EXPECT_GE(b.max_freq, postings[p].second);
    // Document numbers start at 1 and the array at 0. The largest frequency and smallest length
    // together bound a BM25 score from above, since that score rises with frequency and falls with
    // length.
    EXPECT_LE(b.min_words, words[postings[p].first - 1]);
    EXPECT_GE(list.max_freq, b.max_freq);
    EXPECT_LE(list.min_words, b.min_words);
    if (!lengths) {
      // With no weights there are no cosine lengths, and an infinite bound can never rule a block
      // out.
      EXPECT_EQ(b.bound, std::numeric_limits<float>::infinity());
    } else if (lengths[postings[p].first - 1] > 0) {
      EXPECT_GE(static_cast<double>(b.bound), double(postings[p].second) / lengths[postings[p].first - 1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SkipLevels, testing::Values(1, 2, 3));

// The lengths in index words are those of the source's documents, parsed
// and stemmed as a query is: every word at level 2, each distinct stem once
// at level 1; at level 3 the paragraphs' lengths add up to every word of
// the source. The file gives them back.
class LengthLevels : public testing::TestWithParam<int> {};

TEST_P(LengthLevels, LengthsAreTheSourceDocumentsWords) {
  const int level = GetParam();
  qv_test::TempDir dir;
  build(dir.path(), level);
  SkipFileKey key;
  const std::vector<uint32_t> words = count_document_words(dir.path(), "c", &key);
  CollectionIndex index(dir.path(), "c");
  ASSERT_EQ(words.size(), index.num_of_docs());
  std::vector<std::string> documents(1);
  for (char ch : source_documents()) {
    if (ch == '\x02') documents.emplace_back();
    else documents.back() += ch;
  }
  uint64_t total = 0, source_words = 0;
  for (uint32_t w : words) total += w;
  for (size_t d = 0; d < documents.size(); d++) {
    std::vector<std::string> stems;
    index.stems_of(documents[d], &stems);
    source_words += stems.size();
    if (level == 3) continue;
    ASSERT_EQ(words.size(), documents.size());
    if (level == 1) {
      std::sort(stems.begin(), stems.end());
      // std::unique removes just adjacent repeats, hence the sort. "alpha beta alpha" has three
      // stems but a length of 2 at level 1, which stores no counts.
      stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    }
    ASSERT_EQ(words[d], stems.size()) << d;
  }
  if (level == 3) {
    // Each paragraph has its own length here, so the array is longer than the list of documents
    // and just the sums can be compared.
    EXPECT_GT(words.size(), documents.size());
    EXPECT_EQ(total, source_words);
  }
  const std::vector<unsigned char> bytes = make_lengths_file(words, key);
  const DocumentWords read(bytes.data(), bytes.size(), key, "c.invf.lengths");
  EXPECT_EQ(read.total_words(), total);
  EXPECT_EQ(std::vector<uint32_t>(read.words(), read.words() + read.num_of_docs()), words);
}

INSTANTIATE_TEST_SUITE_P(Levels, LengthLevels, testing::Values(1, 2, 3));

TEST(DocumentWords, RefusesWhatIsNotItsInvertedFilesLengths) {
  const std::vector<uint32_t> words = {4, 0, 9};
  const SkipFileKey key{10, 3, 13, 2, 400};
  const std::vector<unsigned char> good = make_lengths_file(words, key);
  EXPECT_EQ(DocumentWords(good.data(), good.size(), key, "c.invf.lengths").total_words(), 13u);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    SkipFileKey key;
    const char* message;
  };
  std::vector<Case> cases;
  auto changed = [&](size_t at) {
    std::vector<unsigned char> b = good;
    // Flipping one bit of a copy leaves good intact, so each case has a single defect.
    b[at] ^= 1;
    return b;
  };
  cases.push_back({"magic", changed(0), key, "wrong magic"});
  cases.push_back({"version", changed(4), key, "another version"});
  cases.push_back({"total", changed(32), key, "total"});
  cases.push_back({"length", changed(48), key, "checksum"});
  cases.push_back({"cut", std::vector<unsigned char>(good.begin(), good.end() - 4), key, "one length"});
  cases.push_back({"header", std::vector<unsigned char>(good.begin(), good.begin() + 20), key, "too short"});
  // The bytes are unchanged here; the key passed in differs from the stored one in its last field
  // alone, 401 against 400.
  cases.push_back({"other file", good, SkipFileKey{10, 3, 13, 2, 401}, "another inverted file"});
  for (const Case& c : cases) {
    QuietErrors quiet;
    try {
      DocumentWords(c.bytes.data(), c.bytes.size(), c.key, "c.invf.lengths");
      ADD_FAILURE() << c.name;
    } catch (const FatalExit& e) {
      EXPECT_NE(e.message.find("\"c.invf.lengths\""), std::string::npos) << c.name << ": " << e.message;
      EXPECT_NE(e.message.find(c.message), std::string::npos) << c.name << ": " << e.message;
    }
  }
}

TEST(SkipFile, ChecksumCoversEveryByte) {
  // 29 is not a multiple of 4 or 8, so the test also covers a tail shorter than a machine word.
  std::vector<unsigned char> bytes(29, 0x5A);
  const uint64_t h = skip_checksum(bytes.data(), bytes.size());
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] ^= 1;
    EXPECT_NE(skip_checksum(bytes.data(), bytes.size()), h) << i;
    bytes[i] ^= 1;
  }
  EXPECT_NE(skip_checksum(bytes.data(), 28), skip_checksum(bytes.data(), 29));
}

TEST(SkipFile, FloatAtLeast) {
  // 1e38 is a value whose nearest float lies below it, at about 9.9999997e37, so a plain
  // conversion would fail here and the next float up is needed.
  for (double x : {0.0, 1.0, 0.1, 1.0 / 3, 123456.789, 3e-30, 1e38})
    EXPECT_GE(static_cast<double>(float_at_least(x)), x) << x;
  EXPECT_EQ(float_at_least(0.5), 0.5f);
}

}  // namespace
