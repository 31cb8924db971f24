// Ranked and boolean search over a small built collection, against scores
// computed here from the documents' word counts.
#include "src/query/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "lib/messages.h"
#include "pipeline/pipeline.h"
#include "src/collection/word_rule.h"
#include "tests/cpp/test_support.h"

namespace qv {
namespace {

// Builds a five-document collection once for the suite and compares what ranked_search,
// term_documents and boolean_search return with answers that do not come from the index. Cosine
// scores are worked out from the hand-written word counts, so a slip in parsing, weighting or
// lookup shows up as a difference. The texts and the count table are parallel: entry i of both
// describes document i + 1, and a change to one needs the same change to the other. A separate
// test builds its own collection, damages its weights file in several ways and expects a fatal
// error naming that file.
const std::vector<std::string> kDocs = {
    "Apple pear apple every", "apple pear APPLE every", "plum every", "pear every plum plum",
    "every fig",
};

// The words of each document above and their counts, written out by hand.
const std::vector<std::map<std::string, int>> kCounts = {
    {{"apple", 2}, {"pear", 1}, {"every", 1}},
    {{"apple", 2}, {"pear", 1}, {"every", 1}},
    {{"plum", 1}, {"every", 1}},
    {{"pear", 1}, {"every", 1}, {"plum", 2}},
    {{"every", 1}, {"fig", 1}},
};

class Search : public testing::Test {
 protected:
  // GoogleTest runs this before it constructs the first fixture object, so dir_ is already set
  // when the initializer of index_ dereferences it.
  static void SetUpTestSuite() {
    dir_ = new qv_test::TempDir;
    std::string source;
    for (size_t i = 0; i < kDocs.size(); i++) source += (i ? "\x02" : "") + kDocs[i];
    qv_test::write_file(dir_->file("src"), source);
    setVerbosity(0);
    setAllowedCharacters(allowedchars_alphanumeric);
    makeindex(dir_->file("src").c_str(), dir_->path().c_str(), "c", 0);
    setVerbosity(1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The cosine scores of every document for a query's word counts.
  static std::map<uint32_t, double> expected(const std::map<std::string, int>& query) {
    const double N = static_cast<double>(kCounts.size());
    std::map<std::string, int> f_t;
    for (const auto& doc : kCounts)
      for (const auto& [w, n] : doc) f_t[w]++;
    std::map<uint32_t, double> scores;
    for (size_t d = 0; d < kCounts.size(); d++) {
      double length = 0, dot = 0;
      for (const auto& [w, n] : kCounts[d]) {
        // A word in every document gets log(5 / 5) = 0, so "every" adds nothing to a length or a
        // dot product; apple, in 2 of 5, gets log(2.5), about 0.916.
        const double idf = std::log(N / f_t[w]);
        length += (n * idf) * (n * idf);
        auto q = query.find(w);
        if (q != query.end()) dot += q->second * idf * n * idf;
      }
      // The sum is divided by the document's length but not by the query's, which would scale all
      // scores alike. For "apple", document 1 has dot 2 * 0.916^2 = 1.679 and length sqrt(1.833^2
      // + 0.511^2) = 1.902, giving 0.883. Documents with no weighted match get no entry at all.
      if (dot > 0) scores[static_cast<uint32_t>(d + 1)] = dot / std::sqrt(length);
    }
    return scores;
  }

  CollectionIndex index_{dir_->path(), "c"};
  static inline qv_test::TempDir* dir_ = nullptr;
};

TEST_F(Search, RanksByCosineBestFirstWithTiesInDocumentOrder) {
  const struct {
    const char* query;
    std::map<std::string, int> counts;
  } cases[] = {
      {"apple plum", {{"apple", 1}, {"plum", 1}}},
      {"PLUM plum, apple!", {{"apple", 1}, {"plum", 2}}},
      {"pear", {{"pear", 1}}},
      {"fig zzz", {{"fig", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto want = expected(c.counts);
    // For "apple plum", documents 1, 2 and 4 all compute to 0.883 behind document 3 at 0.916, so
    // last-bit differences can reorder them.
    const auto got = ranked_search(index_, c.query, 10);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
      const RankedResult& r = got[i];
      ASSERT_TRUE(want.count(r.document));
      EXPECT_NEAR(r.score, want.at(r.document), 1e-6 * want.at(r.document));
      if (i == 0) continue;
      // The stored lengths are floats summed in stem order, so scores equal
      // here may differ there in the last bits; the order is that of the
      // scores found, within that precision of the ones computed here.
      const RankedResult& prev = got[i - 1];
      EXPECT_TRUE(prev.score > r.score || (prev.score == r.score && prev.document < r.document));
      EXPECT_GE(want.at(prev.document), want.at(r.document) * (1 - 1e-6));
    }
  }
  // Documents 1 and 2 hold the same words in the same order: their scores
  // are equal exactly, and the smaller number comes first.
  const auto tied = ranked_search(index_, "apple", 10);
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].score, tied[1].score);
  EXPECT_EQ(tied[0].document, 1u);
  // With k = 1 the cut falls inside the tie, and document 1 must still be the one kept.
  EXPECT_EQ(ranked_search(index_, "apple", 1)[0].document, 1u);
}

TEST_F(Search, KeepsTheKBest) {
  const auto all = ranked_search(index_, "apple plum", 10);
  // Four documents match, so 4 and 1000 both return the full list; the smaller values must give
  // its prefix.
  for (size_t k : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{1000}}) {
    const auto got = ranked_search(index_, "apple plum", k);
    ASSERT_EQ(got.size(), std::min(k, all.size())) << k;
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].document, all[i].document) << k;
  }
  EXPECT_TRUE(ranked_search(index_, "apple", 0).empty());
}

TEST_F(Search, WordsOfEveryDocumentOrOfNoneMatchNothing) {
  for (const char* query : {"every", "every EVERY zzz", "", " ,;", "zzz"}) {
    SCOPED_TRACE(query);
    EXPECT_TRUE(ranked_search(index_, query, 10).empty());
  }
}

TEST_F(Search, BooleanTermsOfSeveralWordsMeanTheirAnd) {
  using V = std::vector<uint32_t>;
  EXPECT_EQ(term_documents(index_, "apple-pear"), (V{1, 2}));
  EXPECT_EQ(term_documents(index_, "pear.plum"), (V{4}));
  EXPECT_EQ(term_documents(index_, "apple-fig"), V{});
  EXPECT_EQ(term_documents(index_, "apple-zzz"), V{});
  // A term without a single word character gives an empty result rather than an error.
  EXPECT_EQ(term_documents(index_, "--"), V{});
  EXPECT_EQ(boolean_search(index_, "every NOT pear"), (V{3, 5}));
  EXPECT_EQ(boolean_search(index_, "NOT apple-pear"), (V{3, 4, 5}));
  EXPECT_EQ(boolean_search(index_, "fig OR plum-pear"), (V{4, 5}));
  EXPECT_THROW(boolean_search(index_, "fig OR"), BooleanQueryError);
}

TEST(SearchLengths, DamagedOrMissingLengthsNameTheirFile) {
  qv_test::TempDir dir;
  qv_test::write_file(dir.file("src"), "one two\x02two three\x02three");
  setVerbosity(0);
  setAllowedCharacters(allowedchars_alphanumeric);
  makeindex(dir.file("src").c_str(), dir.path().c_str(), "c", 0);
  setVerbosity(1);
  const std::string path = dir.file("c.text.idx.wgt");
  const std::string good = qv_test::read_file(path);
  const std::string damaged[] = {
      "",                                     // no file
      good.substr(0, good.size() - 8),        // no closing record
      good.substr(0, 12),                     // too few records
      good + std::string(8, '\0'),            // a record too many
      std::string("XXXX") + good.substr(4),   // another magic
  };
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    // An empty string stands for deleting the file; later entries write it anew, so no case builds
    // on the damage of the one before.
    if (bytes.empty()) std::remove(path.c_str());
    else qv_test::write_file(path, bytes);
    // Opening the index must succeed even with the damaged file: it is outside the try block, and
    // the error is expected from the first ranking.
    CollectionIndex index(dir.path(), "c");
    try {
      ranked_search(index, "one", 10);
      ADD_FAILURE() << "no error";
    } catch (const FatalExit& e) {
      EXPECT_NE(e.message.find("c.text.idx.wgt"), std::string::npos) << e.message;
    }
  }
  qv_test::write_file(path, good);
  CollectionIndex index(dir.path(), "c");
  EXPECT_EQ(ranked_search(index, "one", 10).size(), 1u);
}

}  // namespace
}  // namespace qv
