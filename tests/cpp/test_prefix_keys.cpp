// Prefixes: how the word before a '*' is folded in Latin-1 and UTF-8
// collections, and the walk through the stem dictionary that finds the keys
// it stands for, checked against lookups of every key.
#include "src/query/prefix_keys.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/local_strings.h"
#include "lib/messages.h"
#include "pipeline/pipeline.h"
#include "src/collection/word_rule.h"
#include "src/query/query_terms.h"
#include "tests/cpp/test_support.h"

namespace qv {
namespace {

// Builds four collections once for the whole suite and runs the tests on them through index(),
// which opens each one on first use. The first test checks folded_prefix alone: its result, or the
// text of its refusal. The second passes prefixes to prefix_keys and compares the keys that come
// back, and the third works below that, on BlockedDict::Walk over the large collection. Allowed
// characters and the word rule are set by separate calls, not passed to makeindex, so they must be
// in place before the build that depends on them.
class PrefixKeys : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qv_test::TempDir;
    setVerbosity(0);
    setAllowedCharacters(allowedchars_alphanumeric);
    // Latin-1 text, then the same words in UTF-8.
    qv_test::write_file(dir_->file("latin1"), "Stra\xDF" "e \xC9" "COLE computers\x02" "compute ab");
    // The literals are split because a hex escape takes in every hex digit after it. Unsplit,
    // "\x9F" and "e" would read as the out-of-range 0x9FE, and "\x02" and "c" as 0x2C, a comma.
    qv_test::write_file(dir_->file("utf8"), "Stra\xC3\x9F" "e \xC3\x89" "COLE computers\x02" "compute ab");
    makeindex(dir_->file("latin1").c_str(), dir_->path().c_str(), "latin1", 0);
    // Same source as "latin1"; only the last argument differs, and the "stemmed" cases below rest
    // on that.
    makeindex(dir_->file("latin1").c_str(), dir_->path().c_str(), "stemmed", 1);
    // Must come before the build of "utf8" and be undone after it, or "many" would be built under
    // the UTF-8 rule too.
    setWordRule(WordRule::utf8_words);
    makeindex(dir_->file("utf8").c_str(), dir_->path().c_str(), "utf8", 0);
    setWordRule(WordRule::latin1);
    // Enough words for many blocks of the dictionary.
    std::vector<std::string> docs = qv_test::python_documents(60);
    // Without Python documents the corpus ones stand in; the size checks in the walk test still
    // have to hold for them.
    if (docs.empty()) docs = qv_test::corpus_documents();
    qv_test::write_file(dir_->file("many"), qv_test::terminated_source(docs));
    makeindex(dir_->file("many").c_str(), dir_->path().c_str(), "many", 0);
    setVerbosity(1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The map outlives the suite's directory, so its key holds the full path: a later set-up in
  // another directory opens its own index and does not get one from a deleted directory.
  static CollectionIndex& index(const std::string& name) {
    static std::map<std::string, std::unique_ptr<CollectionIndex>> open;
    auto& slot = open[dir_->path() + "/" + name];
    if (!slot) slot = std::make_unique<CollectionIndex>(dir_->path(), name);
    return *slot;
  }
  static qv_test::TempDir* dir_;
};
qv_test::TempDir* PrefixKeys::dir_ = nullptr;

TEST_F(PrefixKeys, FoldedAsTheCollectionFoldsButNotStemmed) {
  const struct {
    const char* collection;
    std::string text;
    std::string folded;  // "" when refused
    const char* reason;  // what the refusal says
  } cases[] = {
      // Latin-1 folds "A" to "Z" only.
      {"latin1", "Stra\xDF" "e", "stra\xDF" "e", nullptr},
      {"latin1", "\xC9" "COLE", "\xC9" "cole", nullptr},
      {"latin1", "COMPUTERS", "computers", nullptr},
      {"stemmed", "Computers", "computers", nullptr},  // the stem would be "comput"
      {"latin1", "ab", "ab", nullptr},
      {"latin1", "A", "", "prefix 'A*' is too short: at least 2 characters"},
      {"latin1", "\xC9", "", "prefix '\xC9*' is too short: at least 2 characters"},
      {"latin1", "new york", "", "prefix 'new york*' is not one word"},
      {"latin1", "", "", "prefix '*' is not one word"},
      {"latin1", "--", "", "prefix '--*' is not one word"},
      {"latin1", "123456", "", "prefix '123456*' is not one word"},  // a fifth digit cuts it
      // UTF-8: NFKC and full case folding, characters counted, not bytes.
      {"utf8", "Stra\xC3\x9F" "e", "strasse", nullptr},
      {"utf8", "\xC3\x89" "COLE", "\xC3\xA9" "cole", nullptr},
      {"utf8", "E\xCC\x81" "COLE", "\xC3\xA9" "cole", nullptr},  // E + combining acute
      {"utf8", "\xEF\xAC\x81" "n", "fin", nullptr},              // the ligature fi
      {"utf8", "\xC3\x89\xC3\x89", "\xC3\xA9\xC3\xA9", nullptr},
      {"utf8", "\xC3\x89", "", "prefix '\xC3\x89*' is too short: at least 2 characters"},
      {"utf8", "\xE6\x97\xA5", "", "prefix '\xE6\x97\xA5*' is too short: at least 2 characters"},
      {"utf8", "new york", "", "prefix 'new york*' is not one word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.collection) + ": " + c.text);
    CollectionIndex& ix = index(c.collection);
    // A null reason marks a case that must succeed; for the others the folded column is not read.
    if (!c.reason) {
      EXPECT_EQ(folded_prefix(ix, c.text), c.folded);
      continue;
    }
    try {
      folded_prefix(ix, c.text);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "not refused";
    } catch (const QueryError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

TEST_F(PrefixKeys, KeysOfAPrefixAreThoseStartingWithIt) {
  auto keys = [](const char* collection, const std::string& text) {
    std::vector<std::string> out;
    // Copies the keys in the order returned, so the comparisons below check order as well as
    // content.
    for (const auto& [key, entry] : prefix_keys(index(collection), text)) out.push_back(key);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys("latin1", "COMPUT"), (V{"compute", "computers"}));
  EXPECT_EQ(keys("stemmed", "comput"), (V{"comput", "computer"}));  // of "compute", "computers"
  // The prefix is not stemmed but the keys are: "computers" is longer than the stem "computer", so
  // no key starts with it.
  EXPECT_EQ(keys("stemmed", "computers"), V{});
  EXPECT_EQ(keys("utf8", "STRASS"), (V{"strasse"}));
  EXPECT_EQ(keys("utf8", "\xC3\xA9" "co"), (V{"\xC3\xA9" "cole"}));
  // A prefix that no key starts with gives an empty result, not a QueryError.
  EXPECT_EQ(keys("latin1", "zz"), V{});
  EXPECT_EQ(keys("latin1", "ab"), (V{"ab"}));
}

TEST_F(PrefixKeys, WalkStartsAtTheFirstStemNotBeforeItsStartAndKeepsTheOrder) {
  CollectionIndex& ix = index("many");
  const BlockedDict& dict = ix.dictionary();
  // Makes sure that the full walk has to cross from block to block.
  ASSERT_GT(dict.header().num_blocks, 8u);
  auto walk_from = [&](const std::string& from, size_t most) {
    // Room for a length byte and up to 255 bytes of text.
    unsigned char start[256];
    str255_set(start, from);
    BlockedDict::Walk walk(dict, start);
    std::vector<std::pair<std::string, blocked_stem>> stems;
    const unsigned char* stem;
    blocked_stem found;
    while (stems.size() < most && walk.next(&stem, &found)) stems.emplace_back(str255_view(stem), found);
    return stems;
  };
  const auto all = walk_from("", SIZE_MAX);
  ASSERT_GT(all.size(), 1000u);
  for (size_t i = 0; i < all.size(); i++) {
    const auto& [key, entry] = all[i];
    // Ordinals that run 0, 1, 2 and so on show that the walk began at the first key and skipped
    // none.
    ASSERT_EQ(entry.ordinal, i);
    if (i > 0) {
      // std::string compares chars as unsigned bytes, so bytes from 0x80 up sort after ASCII. The
      // strict comparison also rules out a repeated key.
      ASSERT_LT(all[i - 1].first, key);  // unsigned bytes, a prefix first
    }
    blocked_stem looked;
    ASSERT_TRUE(dict.lookup(key, &looked)) << key;
    ASSERT_EQ(looked.fcnt, entry.fcnt);
    ASSERT_EQ(looked.wcnt, entry.wcnt);
    ASSERT_EQ(looked.invf_offset, entry.invf_offset);
  }
  // A step of 13 samples starting keys across the dictionary without walking from each one.
  for (size_t i = 0; i < all.size(); i += 13) {
    // From a key itself, and from just after it: between it and the next.
    auto from_key = walk_from(all[i].first, 3);
    ASSERT_EQ(from_key.front().second.ordinal, i);
    // Near the end fewer than three keys remain: from the last key the walk gives just that one.
    ASSERT_EQ(from_key.size(), std::min<size_t>(3, all.size() - i));
    // A key with a zero byte added is the smallest string greater than the key, so the walk must
    // begin at the very next ordinal, or give nothing after the last key.
    auto after = walk_from(all[i].first + '\0', 1);
    if (i + 1 < all.size()) {
      ASSERT_EQ(after.at(0).second.ordinal, i + 1);
    } else {
      ASSERT_TRUE(after.empty());
    }
  }
  EXPECT_TRUE(walk_from("\xFF\xFF\xFF", 1).empty());
}

}  // namespace
}  // namespace qv
