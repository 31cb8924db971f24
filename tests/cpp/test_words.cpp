// Word parsing, allowed characters, str255 order, the word hash and prime().
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "lib/local_strings.h"
#include "src/collection/stemmer.h"
#include "src/collection/word_rule.h"
#include "tests/cpp/test_support.h"

using namespace qv;
using namespace std::literals;
namespace fs = std::filesystem;

namespace {

// Puts the alphanumeric table back whatever a test installed.
struct TableGuard {
  // The constructor does not save the table it replaces, so a guard nested inside another leaves
  // the alphanumeric table installed for the rest of the outer guard's scope.
  explicit TableGuard(const unsigned char* table) { setAllowedCharacters(table); }
  ~TableGuard() { setAllowedCharacters(allowedchars_alphanumeric); }
};

// Only the pointer is kept, so the callee must find the length itself, as str255 readers do from
// the first byte. The string must outlive the pointer: a temporary from str255_make lasts only
// until the end of the full expression that holds the call.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

using Token = qv_test::SplitToken;
using qv_test::stem_words;

std::vector<Token> split(std::string_view doc) { return qv_test::split_tokens(doc); }


size_t digits_in(std::string_view s) {
  size_t n = 0;
  // Reading the bytes as unsigned keeps those from 0x80 up from turning into negative values where
  // char is signed.
  for (unsigned char c : s) n += is_digit(c);
  return n;
}

// Checks the tokens of `doc` against the splitting rules, stated from the
// outside: they rebuild the document, each kind holds only its own bytes,
// and every token is as long as the rules let it be.
void check_split(std::string_view doc) {
  std::vector<Token> tokens = split(doc);
  std::string rebuilt;
  for (const Token& t : tokens) rebuilt += t.text;
  ASSERT_EQ(rebuilt.size(), doc.size());
  // A plain truth check, so that a failure does not print two whole documents.
  ASSERT_TRUE(rebuilt == doc);
  // An empty document has no first byte to read. Past this point the rebuilt text is not empty, so
  // tokens[0] exists.
  if (doc.empty()) return;
  ASSERT_EQ(tokens[0].token_class, is_word_start(doc[0]) ? WORD_CLASS : NON_WORD_CLASS);
  size_t at = 0;
  for (size_t i = 0; i < tokens.size(); i++) {
    const std::string& t = tokens[i].text;
    // The classes strictly alternate, even where a run is cut by a limit: an empty token of the
    // other class stands between the pieces. "1234567" gives "1234", "", "567" with classes 1, 0,
    // 1.
    ASSERT_EQ(tokens[i].token_class, (tokens[0].token_class + i) % 2);
    ASSERT_LE(t.size(), size_t{MAXWORDLEN});
    at += t.size();
    bool more = at < doc.size();
    // The 0 at the end of the document is only a filler; the checks below look at next only when
    // more is true.
    auto next = more ? static_cast<unsigned char>(doc[at]) : 0;
    if (tokens[i].token_class == WORD_CLASS) {
      for (unsigned char c : t) ASSERT_TRUE(is_word_byte(c)) << t;
      // A word can be empty: fifteen separators followed by "  ;" give an empty word between two
      // non-words. back() must not be called on it.
      ASSERT_TRUE(t.empty() || t.back() != ' ') << t;
      ASSERT_LE(digits_in(t), size_t{MAXNUMERIC}) << t;
      // A short word stops before a fifth digit or at given-back blanks.
      if (more && t.size() < MAXWORDLEN && is_word_byte(next)) {
        // In "1234567" the word "1234" stops with four digits before '5'. In "red car ;x", under
        // the semicolon table, "red car" stops before a blank, which opens the non-word " ;".
        ASSERT_TRUE(next == ' ' || (is_digit(next) && digits_in(t) == MAXNUMERIC)) << t;
      }
    } else {
      // Under the semicolon table a blank passes this check as well as the word check above, since
      // it may belong to either kind of token.
      for (unsigned char c : t) ASSERT_TRUE(is_non_word_byte(c)) << t;
      if (more && t.size() < MAXWORDLEN) {
        // The test is for a word start, not a word byte: a blank after a separator stays in the
        // non-word, as in "; " before "b".
        ASSERT_TRUE(is_word_start(next)) << t;
      }
    }
  }
  ASSERT_EQ(at, doc.size());
}

// Walks `doc` with the inversion passes' primitives, checking that the
// skipped gaps and the words rebuild it and that each word is maximal.
void check_stem_words(std::string_view doc) {
  std::string rebuilt;
  std::vector<std::string> words;
  if (!doc.empty()) {
    const unsigned char* pos = bytes(doc);
    // end points at the last byte, not one past it, so the walk is over when pos > end. An empty
    // document has no last byte and is kept out of this branch.
    const unsigned char* end = pos + doc.size() - 1;
    unsigned char w[STEM_BUFFER_SIZE];
    for (;;) {
      const unsigned char* gap = pos;
      skip_non_words(pos, end);
      for (const unsigned char* p = gap; p < pos; p++) ASSERT_TRUE(is_non_word_byte(*p));
      // The gap is added before the end test, so that separators closing the document are part of
      // the rebuilt text too.
      rebuilt.append(reinterpret_cast<const char*>(gap), pos - gap);
      if (pos > end) break;
      parse_stem_word(w, pos, end);
      std::string_view word = str255_view(w);
      // A word of at least one byte also guarantees that the walk advances; the assertion leaves
      // the function otherwise.
      ASSERT_FALSE(word.empty());
      ASSERT_TRUE(is_word_start(word[0]));
      ASSERT_NE(word.back(), ' ');
      ASSERT_LE(digits_in(word), size_t{MAXNUMERIC});
      // A word of full length may stop anywhere, and pos may be read only while it is not past
      // end. A shorter word must have a reason to stop: "12345678" gives "1234" because '5' would
      // be a fifth digit.
      if (pos <= end && word.size() < MAXSTEMLEN && is_word_byte(*pos)) {
        ASSERT_TRUE(*pos == ' ' || (is_digit(*pos) && digits_in(word) == MAXNUMERIC));
      }
      rebuilt += word;
      words.emplace_back(word);
    }
  }
  ASSERT_TRUE(rebuilt == doc);
  // Method 0 leaves the words as they stand in the document, so they can be compared with the raw
  // words collected here.
  ASSERT_EQ(stem_words(doc, 0), words);
}

}  // namespace

// ---- allowed characters ---------------------------------------------------------------

TEST(AllowedChars, FixedTables) {
  int ones = 0;
  for (int c = 0; c < 256; c++) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0xC0;
    EXPECT_EQ(allowedchars_alphanumeric[c], alnum ? 1 : 0) << c;
    ones += allowedchars_alphanumeric[c];
  }
  // 10 digits, 26 capitals, 26 small letters and the 64 bytes from 0xC0 to 0xFF.
  EXPECT_EQ(ones, 126);

  // The class-label table, read as its list of separators.
  std::string_view printable_separators = "!#$%*;<=>?@[\\]^{|}";
  // The blank is not among the separators: its entry is 1, which lets it stand inside a word. The
  // same holds for '~' and for a few bytes between 0xA2 and 0xAE.
  for (int c = 0; c < 256; c++) {
    bool separator = c < 0x20 || (c >= 0x7F && c <= 0xA1) || c == 0xA5 || c == 0xA6 || c == 0xA8 ||
                     (c >= 0xAA && c <= 0xAD) || (c >= 0xAF && c <= 0xBF) ||
                     printable_separators.find(static_cast<char>(c)) != std::string_view::npos;
    EXPECT_EQ(allowedchars_semicolon[c], separator ? 0 : 1) << c;
  }
}

TEST(AllowedChars, SetAndGet) {
  {
    // The inner block ends the guard's life before the last two checks, which look at what its
    // destructor put back.
    TableGuard guard(allowedchars_semicolon);
    EXPECT_EQ(std::memcmp(getAllowedCharacters(), allowedchars_semicolon, 256), 0);
    EXPECT_TRUE(is_word_byte(' '));
    EXPECT_FALSE(is_word_start(' '));
    EXPECT_TRUE(is_word_start('~'));
  }
  EXPECT_EQ(std::memcmp(getAllowedCharacters(), allowedchars_alphanumeric, 256), 0);
  EXPECT_FALSE(is_word_byte(' '));
}

// ---- splitting --------------------------------------------------------------------

TEST(Split, Examples) {
  const std::string fifteen(15, '-');
  // An empty string in tokens is a real token, placed where a run was cut. A run of exactly
  // fifteen bytes that ends the document is not followed by one.
  struct Case {
    const unsigned char* table;
    std::string doc;
    int first_class;
    std::vector<std::string> tokens;
  } cases[] = {
      {allowedchars_alphanumeric, "Hello, world!", 1, {"Hello", ", ", "world", "!"}},
      {allowedchars_alphanumeric, " x", 0, {" ", "x"}},
      {allowedchars_alphanumeric, "abcdefghijklmnopqrstuvwxyz", 1, {"abcdefghijklmno", "", "pqrstuvwxyz"}},
      {allowedchars_alphanumeric, "abcdefghijklmno", 1, {"abcdefghijklmno"}},
      {allowedchars_alphanumeric, "A1B2C3D4E5", 1, {"A1B2C3D4E", "", "5"}},
      {allowedchars_alphanumeric, "1234567", 1, {"1234", "", "567"}},
      {allowedchars_alphanumeric, "1234 5678.", 1, {"1234", " ", "5678", "."}},
      {allowedchars_alphanumeric, std::string(20, '-'), 0, {fifteen, "", "-----"}},
      {allowedchars_alphanumeric, "caf\xE9\xBF\xC0", 1, {"caf\xE9", "\xBF", "\xC0"}},
      {allowedchars_alphanumeric, "a\0b"s, 1, {"a", "\0"s, "b"}},
      {allowedchars_alphanumeric, "", 0, {}},
      {allowedchars_semicolon, "red car ;x", 1, {"red car", " ;", "x"}},
      {allowedchars_semicolon, " a; b", 0, {" ", "a", "; ", "b"}},
      // The fifteenth byte is a blank: it is given back to the non-word.
      {allowedchars_semicolon, "abcdefghijklmn  x", 1, {"abcdefghijklmn", "  ", "x"}},
      // After fifteen separators a word may begin with blanks.
      {allowedchars_semicolon, std::string(15, ';') + "  a;", 0,
       {std::string(15, ';'), "  a", ";"}},
      {allowedchars_semicolon, std::string(15, ';') + "  ;", 0, {std::string(15, ';'), "", "  ;"}},
  };
  for (const Case& c : cases) {
    // The table is global state, so the guard has to live through both split and check_split.
    TableGuard guard(c.table);
    std::vector<Token> got = split(c.doc);
    std::vector<std::string> texts;
    for (const Token& t : got) texts.push_back(t.text);
    EXPECT_EQ(texts, c.tokens) << c.doc;
    if (!got.empty()) {
      EXPECT_EQ(got[0].token_class, c.first_class) << c.doc;
    }
    check_split(c.doc);
  }
}

TEST(Split, RebuildsRealText) {
  std::vector<std::string> docs = qv_test::python_documents();
  if (docs.empty()) GTEST_SKIP() << "no Python standard library sources found";
  size_t total = 0;
  for (const unsigned char* table : {allowedchars_alphanumeric, allowedchars_semicolon}) {
    TableGuard guard(table);
    for (const std::string& d : docs) {
      // A fatal failure inside the helper returns only from the helper; this wrapper ends the test
      // at the first bad document.
      ASSERT_NO_FATAL_FAILURE(check_split(d));
      ASSERT_NO_FATAL_FAILURE(check_stem_words(d));
      total += d.size();
    }
  }
  // Each document is counted once per table, so a little over 50000 bytes of text are enough.
  EXPECT_GT(total, 100000u);
}

TEST(Split, RebuildsCorpora) {
  std::vector<std::string> docs = qv_test::corpus_documents();
  if (docs.empty()) GTEST_SKIP() << "no corpora";
  for (const unsigned char* table : {allowedchars_alphanumeric, allowedchars_semicolon}) {
    TableGuard guard(table);
    for (const std::string& d : docs) {
      ASSERT_NO_FATAL_FAILURE(check_split(d));
      ASSERT_NO_FATAL_FAILURE(check_stem_words(d));
    }
  }
}

// ---- stem words -------------------------------------------------------------------

TEST(StemWords, Examples) {
  // Longer than a stem word may be: the 300 letters come out as one word of 255 and one of 45.
  std::string letters300;
  for (int i = 0; i < 300; i++) letters300 += static_cast<char>('a' + i % 26);
  struct Case {
    const unsigned char* table;
    std::string doc;
    int method;
    std::vector<std::string> words;
  } cases[] = {
      {allowedchars_alphanumeric, letters300, 0, {letters300.substr(0, 255), letters300.substr(255)}},
      {allowedchars_alphanumeric, "  (Hello), World 12345678!", 1, {"hello", "world", "1234", "5678"}},
      {allowedchars_alphanumeric, "Sitting; NATIONALLY", 3, {"sit", "nat"}},
      {allowedchars_alphanumeric, "Sitting", 2, {"Sit"}},
      {allowedchars_alphanumeric, " ,;.\n", 1, {}},
      {allowedchars_alphanumeric, "", 1, {}},
      {allowedchars_semicolon, "red car ;x;  blue; ", 0, {"red car", "x", "blue"}},
  };
  for (const Case& c : cases) {
    TableGuard guard(c.table);
    EXPECT_EQ(stem_words(c.doc, c.method), c.words) << c.doc;
    // The method plays no part here: the walk checks the words before any stemming.
    check_stem_words(c.doc);
  }
}

// ---- str255 order ---------------------------------------------------------------

TEST(Str255, CompareAndPrefixlen) {
  struct Case {
    std::string_view a, b;
    int order;  // sign of compare(a, b)
    int prefix;
  } cases[] = {
      {"ab", "abc", -1, 2}, {"abc", "abd", -1, 2}, {"abd", "abc", 1, 2},
      {"abc", "abc", 0, 3}, {"", "", 0, 0},        {"", "a", -1, 0},
      {"z", "\x80", -1, 0}, {"a\xFF", "a\x01", 1, 1}, {"b", "abc", 1, 0},
  };
  for (const Case& c : cases) {
    std::string a = str255_make(c.a), b = str255_make(c.b);
    int r = compare(bytes(a), bytes(b));
    // Reduces the result to -1, 0 or 1, since compare returns a difference of any size.
    EXPECT_EQ((r > 0) - (r < 0), c.order) << c.a << " / " << c.b;
    EXPECT_EQ(prefixlen(bytes(a), bytes(b)), c.prefix) << c.a << " / " << c.b;
  }
  // The values themselves: difference of bytes, else of lengths.
  EXPECT_EQ(compare(bytes(str255_make("abc")), bytes(str255_make("abd"))), 'c' - 'd');
  // 0xFF - 0x01 with unsigned bytes; signed ones would give -2 and reverse the order.
  EXPECT_EQ(compare(bytes(str255_make("a\xFF")), bytes(str255_make("a\x01"))), 0xFE);
  // "ab" is a prefix of "abcde", so the lengths decide: 5 - 2.
  EXPECT_EQ(compare(bytes(str255_make("abcde")), bytes(str255_make("ab"))), 3);
}

// ---- word hash and prime -------------------------------------------------------------

TEST(WordHash, Values) {
  // For "ab" the value is 97 * 31 + 98 = 3105.
  struct Case {
    std::string text;
    uint32_t hash;
  } cases[] = {
      {"", 0}, {"ab", 3105}, {"hello", 99162322},
      {"abcdefghijklmnopqrstuvwxyz", 2386208877u},  // only the first 25 bytes count
      {"abcdefghijklmnopqrstuvwxyZZZZZ", 2386208877u},
      {std::string(25, '\xFF'), 2411151999u},
  };
  for (const Case& c : cases) EXPECT_EQ(word_hash(bytes(str255_make(c.text))), c.hash) << c.text;
}

// "Aa", "BB" and "C#" share one hash (2112), so in a table of 11 slots they
// share the first slot 0 and the step 7; the third one wraps round to 3.
TEST(WordHash, DoubleHashingProbe) {
  // 2112 is 11 * 192, hence first slot 0. As 11 is prime, a step of 7 reaches every slot before it
  // repeats one.
  const size_t size = 11;
  std::vector<std::string> slots(size);
  // nullptr marks a free slot. The lambda refers to slots itself, so it sees the words stored
  // during the loop below.
  auto stored = [&](size_t s) { return slots[s].empty() ? nullptr : bytes(slots[s]); };
  const std::string aa = str255_make("Aa"), bb = str255_make("BB"), c = str255_make("C#");
  struct Step {
    const std::string& word;
    size_t slot;
  } steps[] = {{aa, 0}, {bb, 7}, {c, 3}};
  for (const Step& s : steps) {
    size_t slot = hash_find_slot(bytes(s.word), size, stored);
    EXPECT_EQ(slot, s.slot);
    // Each word must be stored before the next lookup, or there is no collision: "BB" finds 0
    // taken and moves to 7, then "C#" tries 0, 7 and (7 + 7) % 11 = 3.
    slots[slot] = s.word;
  }
  // With equal hashes only the text tells the words apart, so each lookup must pass over the
  // others and stop at its own word.
  for (const Step& s : steps) EXPECT_EQ(hash_find_slot(bytes(s.word), size, stored), s.slot);
}

TEST(Prime, Values) {
  struct Case {
    unsigned long x, p;
  } cases[] = {{1, 3}, {2, 3}, {3, 5}, {7, 11}, {8, 11}, {9, 11}, {10, 11}, {23, 29}, {24, 29}, {15854, 15859}};
  // The result is strictly above x, even when x is prime: 3 gives 5. For 1 it is 3, not 2, which
  // is why the sieve comparison stops at x = 2.
  for (const Case& c : cases) EXPECT_EQ(prime(c.x), c.p) << c.x;

  // Against a sieve: the smallest prime above x.
  const unsigned long limit = 70000;
  // The room above limit lets the sieve hold primes beyond the largest x tested.
  std::vector<bool> composite(limit + 1000);
  for (unsigned long i = 2; i < composite.size(); i++)
    if (!composite[i])
      for (unsigned long j = i * i; j < composite.size(); j += i) composite[j] = true;
  unsigned long next = 0;
  // Going down, next holds the nearest prime above x: 11 serves x = 10 to 7, then 7 takes over at
  // x = 6.
  for (unsigned long x = limit; x >= 2; x--) {
    if (!composite[x + 1] && x + 1 != 2) next = x + 1;
    // Zero means that no prime above x has been met yet, so there is nothing to compare with.
    if (next) {
      ASSERT_EQ(prime(x), next) << x;
    }
  }
}
