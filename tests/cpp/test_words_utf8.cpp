// The UTF-8 word rules: tokens of the text passes, words and keys of the
// inversion passes, class labels, and the rule a collection names.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/local_strings.h"
#include "lib/messages.h"
#include "lib/unicode.h"
#include "pipeline/pipeline.h"
#include "src/query/collection_index.h"
#include "src/text/text_reader.h"
#include "src/collection/word_rule.h"
#include "tests/cpp/test_support.h"

using namespace qv;
using namespace std::literals;

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Installs a rule and table for a test, and puts the Latin-1 ones back.
struct RuleGuard {
  RuleGuard(WordRule rule, const unsigned char* table) {
    setWordRule(rule);
    setAllowedCharacters(table);
  }
  ~RuleGuard() {
    setWordRule(WordRule::latin1);
    setAllowedCharacters(allowedchars_alphanumeric);
  }
};

struct Tokens {
  int first_class = -1;
  std::vector<std::string> texts;
};

Tokens split(std::string_view doc) {
  Tokens t;
  for (const qv_test::SplitToken& token : qv_test::split_tokens(doc)) {
    if (t.first_class < 0) t.first_class = token.token_class;
    t.texts.push_back(token.text);
  }
  return t;
}

using qv_test::stem_words;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Whether `p` is at a code point boundary of well-formed UTF-8 text.
bool at_boundary(std::string_view text, size_t p) {
  return p == text.size() || (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80;
}

// What every split must be: tokens that alternate in class, start with the
// class first_token_class gives, hold at most 15 bytes, concatenate to the
// document, and (for well-formed text) end on code point boundaries.
void check_split(std::string_view doc, bool well_formed) {
  int expected = first_token_class(bytes(doc), doc.size());
  std::string joined;
  for_each_token_in_place(bytes(doc), doc.size(), [&](int c, const unsigned char* text, unsigned n,
                                                      const unsigned char* last) {
    ASSERT_EQ(c, expected) << "tokens must alternate";
    ASSERT_LE(n, static_cast<unsigned>(MAXWORDLEN));
    ASSERT_EQ(last, bytes(doc) + doc.size() - 1);
    ASSERT_EQ(text, bytes(doc) + joined.size());
    joined.append(reinterpret_cast<const char*>(text), n);
    if (well_formed) {
      ASSERT_TRUE(at_boundary(doc, joined.size())) << joined.size();
    }
    expected ^= 1;
  });
  ASSERT_EQ(joined, doc);
}

}  // namespace

TEST(Utf8Split, Examples) {
  const std::string zhe = "\xD0\xB6";        // ж, two bytes
  const std::string dash = "\xE2\x80\x94";   // an em dash, three bytes
  struct Case {
    std::string doc;
    int first_class;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Hello, world!", 1, {"Hello", ", ", "world", "!"}},
      {" x", 0, {" ", "x"}},
      {"caf\xC3\xA9 tr\xC3\xA8s", 1, {"caf\xC3\xA9", " ", "tr\xC3\xA8s"}},
      {"\xE5\x8C\x97\xE4\xBA\xAC", 1, {"\xE5\x8C\x97", "", "\xE4\xBA\xAC"}},  // 北京: two words
      {"don't stop", 1, {"don't", " ", "stop"}},
      {"3.14 foo_bar", 1, {"3.14", " ", "foo_bar"}},
      {"1234567", 1, {"1234", "", "567"}},
      {"abcdefghijklmnopqrstuvwxyz", 1, {"abcdefghijklmno", "", "pqrstuvwxyz"}},
      // Seven two-byte letters fill 14 bytes: the eighth would pass 15.
      {repeat(zhe, 20), 1, {repeat(zhe, 7), "", repeat(zhe, 7), "", repeat(zhe, 6)}},
      {std::string(20, '-'), 0, {std::string(15, '-'), "", "-----"}},
      {repeat(dash, 6), 0, {repeat(dash, 5), "", dash}},
      // A decomposed letter is one word with its combining mark.
      {"cafe\xCC\x81!", 1, {"cafe\xCC\x81", "!"}},
      // Bytes that are not UTF-8 are non-words of their own.
      {"a\xFF" "b", 1, {"a", "\xFF", "b"}},
      {"\xE2\x82" "A", 0, {"\xE2\x82", "A"}},
      {"\xC3", 0, {"\xC3"}},
      {"", -1, {}},
  };
  RuleGuard guard(WordRule::utf8_words, allowedchars_alphanumeric);
  for (const Case& c : cases) {
    Tokens got = split(c.doc);
    EXPECT_EQ(got.texts, c.tokens) << c.doc;
    EXPECT_EQ(got.first_class, c.first_class) << c.doc;
    if (!c.doc.empty()) {
      EXPECT_EQ(first_token_class(bytes(c.doc), c.doc.size()), c.first_class) << c.doc;
    }
    check_split(c.doc, false);
  }
}

TEST(Utf8StemWords, KeysAreFoldedAndOnlyAsciiIsStemmed) {
  const std::string ligature_words = repeat("\xEF\xB7\xBA", 20);  // U+FDFA grows eleven-fold under NFKC
  struct Case {
    std::string doc;
    int method;
    std::vector<std::string> words;
  } cases[] = {
      {"Stra\xC3\x9F" "e STRASSE strasse", 1, {"strasse", "strasse", "strasse"}},
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",  // Москва
       1, {"\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"}},
      {"\xEF\xAC\x81le", 1, {"file"}},                       // the ﬁ ligature
      {"cafe\xCC\x81 CAF\xC3\x89", 1, {"caf\xC3\xA9", "caf\xC3\xA9"}},
      {"\xF0\x9D\x90\x80", 1, {"a"}},                         // U+1D400, bold capital A
      {"\xE5\x8C\x97\xE4\xBA\xAC", 1, {"\xE5\x8C\x97", "\xE4\xBA\xAC"}},
      {"  (Hello), World 12345678!", 1, {"hello", "world", "1234", "5678"}},
      {"Sitting; NATIONALLY", 3, {"sit", "nat"}},
      // Stemming takes keys of ASCII only, the folded ligature's among them.
      {"Conn\xC3\xA9" "ctions \xEF\xAC\x81ttings", 3, {"conn\xC3\xA9" "ctions", "fit"}},
      {"a\xFF" "b \xC3", 1, {"a", "b"}},
      {" ,;.\n", 1, {}},
  };
  RuleGuard guard(WordRule::utf8_words, allowedchars_alphanumeric);
  for (const Case& c : cases) EXPECT_EQ(stem_words(c.doc, c.method), c.words) << c.doc;

  // Pieces of at most 255 bytes, never inside a code point; a key that
  // folding lengthens past 255 bytes is cut on a code point boundary.
  std::string letters300;
  for (int i = 0; i < 300; i++) letters300 += static_cast<char>('a' + i % 26);
  EXPECT_EQ(stem_words(letters300, 1), (std::vector<std::string>{letters300.substr(0, 255), letters300.substr(255)}));
  EXPECT_EQ(stem_words(repeat("\xD0\xB6", 200), 1),
            (std::vector<std::string>{repeat("\xD0\xB6", 127), repeat("\xD0\xB6", 73)}));
  std::vector<std::string> grown = stem_words(ligature_words, 1);
  ASSERT_EQ(grown.size(), 1u);
  EXPECT_LE(grown[0].size(), 255u);
  EXPECT_GT(grown[0].size(), 240u);
  EXPECT_TRUE(at_boundary(grown[0], grown[0].size()));
}

TEST(Utf8Labels, LabelsAndTheirTokens) {
  RuleGuard guard(WordRule::utf8_labels, allowedchars_semicolon);
  struct Case {
    std::string doc;
    std::vector<std::string> tokens;
    std::vector<std::string> labels;
  } cases[] = {
      {"red car ;x", {"red car", " ;", "x"}, {"red car", "x"}},
      {"Rotwein; vin blanc\xC2\xA0gr\xC3\xBCn", {"Rotwein", "; ", "vin blanc", "\xC2\xA0", "gr\xC3\xBCn"},
       {"rotwein", "vin blanc", "gr\xC3\xBCn"}},  // the no-break space separates labels
      {"\xCE\x9F\xCE\xB9\xCE\xBD\xCF\x8C\xCF\x82 ; STRASSE", {"\xCE\x9F\xCE\xB9\xCE\xBD\xCF\x8C\xCF\x82", " ; ", "STRASSE"},
       {"\xCE\xBF\xCE\xB9\xCE\xBD\xCF\x8C\xCF\x83", "strasse"}},  // Οινός: final sigma folds to σ
      {"a\xFF" "b", {"a", "\xFF", "b"}, {"a", "b"}},
      {std::string(15, ';') + "  a;", {std::string(15, ';'), "  a", ";"}, {"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.doc).texts, c.tokens) << c.doc;
    EXPECT_EQ(stem_words(c.doc, 1), c.labels) << c.doc;
    check_split(c.doc, false);
  }
}

// Real UTF-8 text splits into well-formed tokens that give it back, and
// the same holds for the labels' rule.
TEST(Utf8Split, RealTextComesBack) {
  std::vector<std::string> docs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(qv_test::corpora_dir("utf8"), ec))
    if (e.path().extension() == ".src") {
      std::string all = qv_test::read_file(e.path().string());
      for (size_t start = 0, i = 0; i <= all.size(); i++)
        if (i == all.size() || all[i] == '\x02') {
          if (docs.size() < 400) docs.push_back(all.substr(start, i - start));
          start = i + 1;
        }
    }
  if (docs.empty()) GTEST_SKIP() << "no UTF-8 corpora";
  for (WordRule rule : {WordRule::utf8_words, WordRule::utf8_labels}) {
    RuleGuard guard(rule, rule == WordRule::utf8_words ? allowedchars_alphanumeric : allowedchars_semicolon);
    size_t words = 0;
    for (const std::string& d : docs) {
      ASSERT_NO_FATAL_FAILURE(check_split(d, true));
      for_each_stem_word(bytes(d), d.size(), 1, [&](unsigned char* w) {
        ASSERT_GT(w[0], 0);
        words++;
      });
    }
    EXPECT_GT(words, 10000u);
  }
}

// Every byte a token holds is one its class leaves room for in the
// novel-word spelling codes.
TEST(Utf8Split, TokenBytesHaveRoomInTheirClass) {
  std::string doc = "Hello, w\xC3\xB6rld! don't 3.14 foo_bar \"q\" a:b x;y \xE5\x8C\x97\xE4\xBA\xAC "
                    "\xFF\xC0\xF5 \xE2\x80\x94 \t\r\n ~`@#$%^&*()[]{}<>?/\\|+=";
  for (int c = 0; c < 128; c++) doc += static_cast<char>(c);
  for (WordRule rule : {WordRule::utf8_words, WordRule::utf8_labels}) {
    RuleGuard guard(rule, rule == WordRule::utf8_words ? allowedchars_alphanumeric : allowedchars_semicolon);
    for_each_token_in_place(bytes(doc), doc.size(), [&](int c, const unsigned char* text, unsigned n,
                                                        const unsigned char*) {
      for (unsigned i = 0; i < n; i++) ASSERT_TRUE(token_byte(c, text[i])) << c << " " << int{text[i]};
    });
  }
}

TEST(WordRuleFile, NamesTheRuleAndTheUnicodeVersion) {
  EXPECT_EQ(word_rule_text(WordRule::latin1), "");
  EXPECT_EQ(word_rule_text(WordRule::utf8_words), "utf-8 words "s + unicode::kUnicodeVersion + "\n");
  for (WordRule r : {WordRule::utf8_words, WordRule::utf8_labels}) {
    WordRule back = WordRule::latin1;
    ASSERT_TRUE(parse_word_rule(word_rule_text(r), &back));
    EXPECT_EQ(back, r);
  }
  WordRule r;
  for (std::string_view bad : {"", "utf-9 words 15.0.0\n", "utf-8 words 99.0.0\n", "utf-8 words 15.0.0",
                               "utf-8 words 15.0.0\nmore\n", "latin-1\n"})
    EXPECT_FALSE(parse_word_rule(bad, &r)) << bad;
}

// ---- whole builds -------------------------------------------------------------------

namespace {

// Documents that stress the rule: every byte value, words past every
// limit, folding that grows, marks without a letter, ill-formed UTF-8.
std::vector<std::string> awkward_documents() {
  std::string every_byte;
  for (int b = 0; b < 256; b++)
    if (b != 2) every_byte += static_cast<char>(b);
  return {
      every_byte + every_byte,
      repeat("\xD0\xB6", 300) + " " + repeat("\xEF\xB7\xBA", 120) + " " + repeat("\xC3\x9F", 200),
      "a" + repeat("\xCC\x81", 200) + " " + repeat("\xCC\x81", 40) + " x",
      "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6 1234567890 \xEF\xBC\x91\xEF\xBC\x92",
      "\xF0\x9F\x91\x8D\xE2\x80\x8D\xF0\x9F\x91\x8D \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 \xED\xA0\x80 \xC0\x80 \xF4\x90\x80\x80",
      "Stra\xC3\x9F" "e cafe\xCC\x81 \xEF\xAC\x81le \xE5\x8C\x97\xE4\xBA\xAC \xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A",
      "",
      "\xE2\x82",
  };
}

std::vector<std::string> utf8_corpus_documents(size_t per_file) {
  std::vector<std::string> docs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(qv_test::corpora_dir("utf8"), ec)) {
    if (e.path().extension() != ".src") continue;
    std::string all = qv_test::read_file(e.path().string());
    size_t taken = 0;
    for (size_t start = 0, i = 0; i <= all.size() && taken < per_file; i++)
      if (i == all.size() || all[i] == '\x02') {
        docs.push_back(all.substr(start, i - start));
        taken++;
        start = i + 1;
      }
  }
  return docs;
}

}  // namespace

// A build of each UTF-8 rule gives every document back byte for byte, and
// its index, read with the rule the collection names (not the process's),
// finds each word of a document in that document. A Latin-1 build over it
// leaves no rule file behind.
TEST(Utf8Build, EveryDocumentComesBackAndItsWordsFindIt) {
  std::vector<std::string> docs = utf8_corpus_documents(60);
  std::vector<std::string> awkward = awkward_documents();
  docs.insert(docs.begin() + static_cast<ptrdiff_t>(docs.size() / 2), awkward.begin(), awkward.end());
  qv_test::TempDir dir;
  std::string source;
  for (size_t i = 0; i < docs.size(); i++) source += (i ? "\x02" : "") + docs[i];
  qv_test::write_file(dir.file("src"), source);
  const std::string rule_file = dir.file("c") + WORDRULE_SUFFIX;
  struct Build {
    WordRule rule;
    int stem;
  } builds[] = {{WordRule::utf8_words, 0}, {WordRule::utf8_words, 1}, {WordRule::utf8_labels, 0}};
  setVerbosity(0);
  for (const Build& b : builds) {
    {
      RuleGuard guard(b.rule, b.rule == WordRule::utf8_labels ? allowedchars_semicolon : allowedchars_alphanumeric);
      makeindex(dir.file("src").c_str(), dir.path().c_str(), "c", b.stem);
    }
    EXPECT_EQ(qv_test::read_file(rule_file), word_rule_text(b.rule));
    TextReader reader(dir.path(), "c");
    ASSERT_EQ(reader.documents(), docs.size());
    for (uint32_t n = 1; n <= reader.documents(); n++) ASSERT_EQ(reader.document(n), docs[n - 1]) << n;
    CollectionIndex index(dir.path(), "c");
    EXPECT_EQ(index.word_rule(), b.rule);
    for (uint32_t n = 1; n <= docs.size(); n += 7) {
      std::vector<std::string> stems;
      index.stems_of(docs[n - 1], &stems);
      for (size_t i = 0; i < stems.size(); i += 5) {
        blocked_stem found;
        ASSERT_TRUE(index.lookup_stem(stems[i], &found)) << n << " " << stems[i].substr(1);
        XBuffer<unsigned char> list_bytes;
        InvfListReader list = index.read_list(found, &list_bytes);
        uint32_t doc = 0, count;
        while (list.next(&doc, &count) && doc < n) {
        }
        ASSERT_EQ(doc, n) << stems[i].substr(1);
      }
    }
  }
  makeindex(dir.file("src").c_str(), dir.path().c_str(), "c", 0);
  setVerbosity(1);
  EXPECT_FALSE(qv_test::file_exists(rule_file));
  EXPECT_EQ(CollectionIndex(dir.path(), "c").word_rule(), WordRule::latin1);
}

// The pieces skip the digit lookup where no decimal digit can be.
TEST(Utf8Split, TheDigitFilterPassesEveryDecimalDigit) {
  for (char32_t cp = 0; cp <= 0x10FFFF; cp++) {
    if (unicode::is_decimal_digit(cp)) {
      ASSERT_TRUE(utf8_rule_detail::may_be_decimal_digit(cp)) << static_cast<uint32_t>(cp);
    }
  }
}
