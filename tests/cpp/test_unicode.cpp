// The Unicode library against Unicode's own files: the data files read
// afresh here, WordBreakTest.txt, NormalizationTest.txt and CaseFolding.txt
// (Debian's unicode-data package; tests that need them skip without it),
// a plain position-by-position reading of UAX #29 on random text and the
// corpora (with the AVX2 and the SSE2 block classifier), and the folding
// keys of real words.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/unicode.h"
#include "tests/cpp/test_support.h"

#ifndef QV_UNICODE_DATA_DIR
#define QV_UNICODE_DATA_DIR "/usr/share/unicode"
#endif

using namespace qv::unicode;
using namespace std::string_literals;

namespace {

constexpr char32_t kCodeSpace = 0x110000;

bool is_scalar(char32_t cp) { return cp < kCodeSpace && (cp < 0xD800 || cp > 0xDFFF); }

std::string data_path(const std::string& name) { return std::string(QV_UNICODE_DATA_DIR) + "/" + name; }

#define REQUIRE_DATA(name)                                                        \
  if (!std::filesystem::exists(data_path(name))) GTEST_SKIP() << data_path(name) << " is absent (Debian package unicode-data)"

// The lines of a data file, comments and blank lines dropped; each split at ';'.
std::vector<std::vector<std::string>> data_lines(const std::string& name) {
  std::ifstream in(data_path(name));
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ';')) {
      const size_t a = f.find_first_not_of(" \t"), b = f.find_last_not_of(" \t");
      fields.push_back(a == std::string::npos ? "" : f.substr(a, b - a + 1));
    }
    out.push_back(fields);
  }
  return out;
}

// "0041..005A" or "0041".
std::pair<char32_t, char32_t> code_range(const std::string& s) {
  const size_t dots = s.find("..");
  const char32_t a = std::stoul(s.substr(0, dots), nullptr, 16);
  return {a, dots == std::string::npos ? a : static_cast<char32_t>(std::stoul(s.substr(dots + 2), nullptr, 16))};
}

// "0041 0300" as code points.
std::u32string code_points(const std::string& s) {
  std::u32string out;
  std::stringstream ss(s);
  std::string hex;
  while (ss >> hex) out.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
  return out;
}

std::string utf8(std::u32string_view s) { return utf8_of(s); }
std::string hex(std::u32string_view s) {
  std::string out;
  char buf[12];
  for (char32_t c : s) {
    std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

struct Seg {
  std::string text;
  bool is_word, ascii;
  bool operator==(const Seg&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seg& s) {
  return os << '"' << s.text << '"' << (s.is_word ? " word" : " non-word") << (s.ascii ? " ascii" : "");
}

std::vector<Seg> segments(const std::string& text) {
  const unsigned char* p = qv_test::bytes(text);
  WordSegmenter seg(p, p + text.size());
  std::vector<Seg> out;
  WordSegment s;
  const unsigned char* expected_begin = p;
  while (seg.next(&s)) {
    EXPECT_EQ(s.begin, expected_begin) << "segments must tile the text";
    EXPECT_LT(s.begin, s.end);
    out.push_back({std::string(reinterpret_cast<const char*>(s.begin), s.end - s.begin), s.is_word, s.ascii});
    expected_begin = s.end;
  }
  EXPECT_EQ(expected_begin, p + text.size());
  return out;
}

std::string folded(const std::string& word) {
  KeyFolder folder;
  // A heap buffer of exactly 255 bytes, so that the sanitizer build sees any write past it.
  auto out = std::make_unique<unsigned char[]>(KeyFolder::kMaxKey);
  auto in = std::make_unique<unsigned char[]>(word.size() + 1);
  std::memcpy(in.get(), word.data(), word.size());
  const unsigned n = folder.fold(in.get(), word.size(), out.get());
  EXPECT_LE(n, KeyFolder::kMaxKey);
  return std::string(reinterpret_cast<const char*>(out.get()), n);
}

// The key by its definition over the whole-string functions, cut at the
// last code point boundary within 255 bytes.
std::string key_by_definition(const std::string& word) {
  const std::u32string key = nfkc(case_fold(nfkc(utf32_of(word))));
  std::string out;
  for (char32_t c : key) {
    const std::string one = utf8(std::u32string(1, c));
    if (out.size() + one.size() > KeyFolder::kMaxKey) break;
    out += one;
  }
  return out;
}

// Runs `check` with the blocks classified by AVX2 (where the processor has
// it) and by SSE2.
template <typename Check>
void with_each_classifier(Check check) {
  for (bool avx2 : {true, false}) {
    SCOPED_TRACE(avx2 ? "AVX2 blocks" : "SSE2 blocks");
    const bool was = detail::use_avx2_blocks(avx2);
    check();
    detail::use_avx2_blocks(was);
  }
}

}  // namespace

// ---- UTF-8 --------------------------------------------------------------------------

TEST(UnicodeUtf8, DecodesByTable3_7) {
  struct Case {
    std::string bytes;
    char32_t cp;
    unsigned len;
    bool valid;
  } cases[] = {
      {"A", 'A', 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\x80", 0xC0, 1, false},          // overlong NUL
      {"\xC1\xBF", 0xC1, 1, false},          // overlong
      {"\xE0\x80\x80", 0xE0, 1, false},      // overlong
      {"\xE0\x9F\xBF", 0xE0, 1, false},      // overlong
      {"\xED\xA0\x80", 0xED, 1, false},      // surrogate D800
      {"\xED\xBF\xBF", 0xED, 1, false},      // surrogate DFFF
      {"\xF0\x80\x80\x80", 0xF0, 1, false},  // overlong
      {"\xF0\x8F\xBF\xBF", 0xF0, 1, false},  // overlong
      {"\xF4\x90\x80\x80", 0xF4, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xF5, 1, false},
      {"\xFF", 0xFF, 1, false},
      {"\x80", 0x80, 1, false},              // lone continuation
      {"\xBF\x80", 0xBF, 1, false},
      {"\xE2\x82", 0xE2, 1, false},          // cut short by the end
      {"\xE2\x82\x41", 0xE2, 1, false},      // cut short by an ASCII byte
      {"\xF0\x9F\x98", 0xF0, 1, false},
      {"\xC3", 0xC3, 1, false},
  };
  for (const auto& c : cases) {
    const unsigned char* p = qv_test::bytes(c.bytes);
    const Utf8Char u = decode_utf8(p, p + c.bytes.size());
    EXPECT_EQ(u.cp, c.cp) << testing::PrintToString(c.bytes);
    EXPECT_EQ(u.len, c.len) << testing::PrintToString(c.bytes);
    EXPECT_EQ(u.valid, c.valid) << testing::PrintToString(c.bytes);
  }
}

// Every 2- and 3-byte sequence is valid exactly as Table 3-7 lists, and
// every scalar value's encoding decodes back.
TEST(UnicodeUtf8, ExhaustiveAgainstTable3_7) {
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned char buf[4] = {};
  for (unsigned a = 0x80; a < 0x100; a++)
    for (unsigned b = 0; b < 0x100; b++) {
      buf[0] = static_cast<unsigned char>(a);
      buf[1] = static_cast<unsigned char>(b);
      const bool two = in(a, 0xC2, 0xDF) && in(b, 0x80, 0xBF);
      ASSERT_EQ(decode_utf8(buf, buf + 2).valid, two) << a << " " << b;
      for (unsigned c = 0; c < 0x100; c++) {
        buf[2] = static_cast<unsigned char>(c);
        const bool three = (a == 0xE0 && in(b, 0xA0, 0xBF)) || (in(a, 0xE1, 0xEC) && in(b, 0x80, 0xBF)) ||
                           (a == 0xED && in(b, 0x80, 0x9F)) || (in(a, 0xEE, 0xEF) && in(b, 0x80, 0xBF));
        const Utf8Char u = decode_utf8(buf, buf + 3);
        ASSERT_EQ(u.valid, two || (three && in(c, 0x80, 0xBF))) << a << " " << b << " " << c;
      }
    }
  for (uint32_t cp = 0; cp < kCodeSpace; cp++) {
    if (!is_scalar(cp)) continue;
    const unsigned n = encode_utf8(cp, buf);
    const Utf8Char u = decode_utf8(buf, buf + n);
    ASSERT_TRUE(u.valid && u.cp == cp && u.len == n) << cp;
  }
}

// ---- properties ----------------------------------------------------------------

TEST(UnicodeProperties, MatchTheDataFiles) {
  REQUIRE_DATA("UnicodeData.txt");
  std::vector<std::string> gc(kCodeSpace, "Cn");
  static const char* kNames[] = {"Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd",
                                 "Nl", "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm",
                                 "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co"};
  char32_t first = 0;
  for (const auto& f : data_lines("UnicodeData.txt")) {
    const char32_t cp = std::stoul(f[0], nullptr, 16);
    if (f[1].find(", First>") != std::string::npos) {
      first = cp;
      continue;
    }
    const char32_t from = f[1].find(", Last>") != std::string::npos ? first : cp;
    for (char32_t c = from; c <= cp; c++) gc[c] = f[2];
  }
  static const char* kBreaks[] = {"Other", "CR", "LF", "Newline", "Extend", "ZWJ", "Regional_Indicator",
                                  "Format", "Katakana", "Hebrew_Letter", "ALetter", "Single_Quote",
                                  "Double_Quote", "MidNumLet", "MidLetter", "MidNum", "Numeric",
                                  "ExtendNumLet", "WSegSpace"};
  std::vector<std::string> breaks(kCodeSpace, "Other");
  for (const auto& f : data_lines("auxiliary/WordBreakProperty.txt")) {
    auto [a, b] = code_range(f[0]);
    for (char32_t c = a; c <= b; c++) breaks[c] = f[1];
  }
  std::vector<bool> pictographic(kCodeSpace, false);
  for (const auto& f : data_lines("emoji/emoji-data.txt")) {
    if (f[1] != "Extended_Pictographic") continue;
    auto [a, b] = code_range(f[0]);
    for (char32_t c = a; c <= b; c++) pictographic[c] = true;
  }
  for (uint32_t cp = 0; cp < kCodeSpace; cp++) {
    const std::string& g = gc[cp];
    ASSERT_EQ(kNames[static_cast<int>(general_category(cp))], g) << std::hex << cp;
    ASSERT_EQ(is_letter_or_number(cp), g[0] == 'L' || g[0] == 'N') << std::hex << cp;
    ASSERT_EQ(is_decimal_digit(cp), g == "Nd") << std::hex << cp;
    ASSERT_EQ(is_separator_or_other(cp), g[0] == 'Z' || g[0] == 'C') << std::hex << cp;
    ASSERT_EQ(kBreaks[static_cast<int>(word_break(cp))], breaks[cp]) << std::hex << cp;
    ASSERT_EQ(is_extended_pictographic(cp), pictographic[cp]) << std::hex << cp;
  }
  for (char32_t cp : {char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    EXPECT_EQ(general_category(cp), GeneralCategory::Cn);
    EXPECT_EQ(word_break(cp), WordBreak::Other);
    EXPECT_FALSE(is_letter_or_number(cp));
    EXPECT_TRUE(is_separator_or_other(cp));
  }
}

TEST(UnicodeProperties, Examples) {
  struct Case {
    char32_t cp;
    GeneralCategory gc;
    bool letter_or_number, digit, separator_or_other;
  } cases[] = {
      {U'a', GeneralCategory::Ll, true, false, false},
      {U'7', GeneralCategory::Nd, true, true, false},
      {U'_', GeneralCategory::Pc, false, false, false},
      {U' ', GeneralCategory::Zs, false, false, true},
      {0x00A0, GeneralCategory::Zs, false, false, true},     // no-break space
      {0x0301, GeneralCategory::Mn, false, false, false},    // combining acute
      {0x00B2, GeneralCategory::No, true, false, false},     // superscript two
      {0x0663, GeneralCategory::Nd, true, true, false},      // Arabic-Indic three
      {0x2167, GeneralCategory::Nl, true, false, false},     // Roman numeral eight
      {0x5317, GeneralCategory::Lo, true, false, false},     // 北
      {0x3042, GeneralCategory::Lo, true, false, false},     // あ
      {0x200B, GeneralCategory::Cf, false, false, true},     // zero width space
      {0x0378, GeneralCategory::Cn, false, false, true},     // unassigned
      {0xE000, GeneralCategory::Co, false, false, true},     // private use
      {0x1E030, GeneralCategory::Lm, true, false, false},    // new in 15.0
      {0x11F50, GeneralCategory::Nd, true, true, false},     // Kawi digit zero, new in 15.0
      {0x31350, GeneralCategory::Lo, true, false, false},    // CJK Extension H, new in 15.0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(general_category(c.cp), c.gc) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_letter_or_number(c.cp), c.letter_or_number) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_decimal_digit(c.cp), c.digit) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_separator_or_other(c.cp), c.separator_or_other) << std::hex << static_cast<unsigned>(c.cp);
  }
}

// The segmenter's ASCII byte table says what the Word_Break property says.
TEST(UnicodeProperties, AsciiByteKindsAgree) {
  using namespace detail;
  for (uint32_t c = 0; c < 0x80; c++) {
    const WordBreak w = word_break(c);
    const unsigned k = kByteKinds.kind[c];
    EXPECT_EQ((k & kLetter) != 0, w == WordBreak::ALetter) << c;
    EXPECT_EQ((k & kDigit) != 0, w == WordBreak::Numeric) << c;
    EXPECT_EQ((k & kUnderscore) != 0, w == WordBreak::ExtendNumLet) << c;
    EXPECT_EQ((k & kJoinsLetters) != 0,
              w == WordBreak::MidLetter || w == WordBreak::MidNumLet || w == WordBreak::Single_Quote) << c;
    EXPECT_EQ((k & kJoinsDigits) != 0,
              w == WordBreak::MidNum || w == WordBreak::MidNumLet || w == WordBreak::Single_Quote) << c;
    EXPECT_EQ((k & kSpace) != 0, w == WordBreak::WSegSpace) << c;
    EXPECT_EQ((k & kLineBreak) != 0, w == WordBreak::CR || w == WordBreak::LF || w == WordBreak::Newline) << c;
    EXPECT_FALSE(k & kHigh);
    // The classes the ASCII path leaves out have no ASCII member; '"' only
    // matters after a Hebrew letter.
    EXPECT_TRUE(w != WordBreak::Extend && w != WordBreak::Format && w != WordBreak::ZWJ &&
                w != WordBreak::Katakana && w != WordBreak::Hebrew_Letter && w != WordBreak::Regional_Indicator)
        << c;
    if (w == WordBreak::Double_Quote || w == WordBreak::Other) {
      EXPECT_EQ(k, 0u) << c;
    }
    EXPECT_FALSE(is_extended_pictographic(c)) << c;
  }
  for (unsigned b = 0x80; b < 0x100; b++) EXPECT_EQ(kByteKinds.kind[b], kHigh);
}

// ---- word segments -----------------------------------------------------------------

// Every line of WordBreakTest.txt: the boundaries between code points. A
// surrogate, which UTF-8 cannot hold, stands as the byte 0xFF (also Other).
TEST(UnicodeWordBreak, WordBreakTestFile) {
  REQUIRE_DATA("auxiliary/WordBreakTest.txt");
  with_each_classifier([&] {
    std::ifstream in(data_path("auxiliary/WordBreakTest.txt"));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      std::stringstream ss(line);
      std::string tok, text;
      std::vector<size_t> expected;
      while (ss >> tok) {
        if (tok == "\xC3\xB7") {  // ÷
          expected.push_back(text.size());
        } else if (tok != "\xC3\x97") {  // ×
          const char32_t cp = std::stoul(tok, nullptr, 16);
          text += is_scalar(cp) ? utf8(std::u32string(1, cp)) : "\xFF"s;
        }
      }
      std::vector<size_t> found{0};
      size_t at = 0;
      for (const Seg& s : segments(text)) found.push_back(at += s.text.size());
      ASSERT_EQ(found, expected) << line;
      lines++;
    }
    EXPECT_GT(lines, 1800);
  });
}

TEST(UnicodeWordBreak, IllFormedBytesStandAlone) {
  with_each_classifier([&] {
    struct Case {
      const char* name;
      std::string text;
      std::vector<Seg> expected;
    } cases[] = {
        {"truncated", "\xE2\x82" "A", {{"\xE2", false, false}, {"\x82", false, false}, {"A", true, true}}},
        {"truncated at end", "ab\xF0\x9F\x98", {{"ab", true, true}, {"\xF0", false, false}, {"\x9F", false, false},
                                                {"\x98", false, false}}},
        {"overlong C0 80", "a\xC0\x80" "b", {{"a", true, true}, {"\xC0", false, false}, {"\x80", false, false},
                                             {"b", true, true}}},
        {"overlong E0 80 80", "\xE0\x80\x80", {{"\xE0", false, false}, {"\x80", false, false}, {"\x80", false, false}}},
        {"surrogate", "x\xED\xA0\x80y", {{"x", true, true}, {"\xED", false, false}, {"\xA0", false, false},
                                         {"\x80", false, false}, {"y", true, true}}},
        {"F5 and FF", "\xF5\xFF", {{"\xF5", false, false}, {"\xFF", false, false}}},
        {"lone continuation in a word", "ab\x80" "cd", {{"ab", true, true}, {"\x80", false, false}, {"cd", true, true}}},
        // WB4 attaches an Extend (U+0301) or ZWJ after any character, an ill-formed one too.
        {"extend after ill-formed", "\xFF\xCC\x81" "a", {{"\xFF\xCC\x81", false, false}, {"a", true, true}}},
        {"zwj after ill-formed", "\xC0\xE2\x80\x8D", {{"\xC0\xE2\x80\x8D", false, false}}},
        {"ill-formed between letters", "\xC3\xA9\xC3\xC3\xA9",
         {{"\xC3\xA9", true, false}, {"\xC3", false, false}, {"\xC3\xA9", true, false}}},
    };
    for (const auto& c : cases) EXPECT_EQ(segments(c.text), c.expected) << c.name;
  });
}

TEST(UnicodeWordBreak, WordsAndFlags) {
  with_each_classifier([&] {
    struct Case {
      const char* text;
      std::vector<Seg> expected;
    } cases[] = {
        {"don't", {{"don't", true, true}}},
        {"3.14", {{"3.14", true, true}}},
        {"foo_bar", {{"foo_bar", true, true}}},
        {"_", {{"_", false, true}}},
        {"__", {{"__", false, true}}},
        {"_1", {{"_1", true, true}}},
        {"...", {{".", false, true}, {".", false, true}, {".", false, true}}},
        {"a.b.c", {{"a.b.c", true, true}}},
        {"a..b", {{"a", true, true}, {".", false, true}, {".", false, true}, {"b", true, true}}},
        {"a.", {{"a", true, true}, {".", false, true}}},
        {"1,000.5", {{"1,000.5", true, true}}},
        {"1:2", {{"1", true, true}, {":", false, true}, {"2", true, true}}},   // ':' joins letters only
        {"a,b", {{"a", true, true}, {",", false, true}, {"b", true, true}}},   // ',' joins digits only
        {"a.1", {{"a", true, true}, {".", false, true}, {"1", true, true}}},
        {"a1.5", {{"a1.5", true, true}}},                                      // WB11-12 on the digit
        {"a_.b", {{"a_", true, true}, {".", false, true}, {"b", true, true}}},
        {"  x\r\n\n", {{"  ", false, true}, {"x", true, true}, {"\r\n", false, true}, {"\n", false, true}}},
        {"\xE5\x8C\x97\xE4\xBA\xAC", {{"\xE5\x8C\x97", true, false}, {"\xE4\xBA\xAC", true, false}}},  // 北京
        {"cafe\xCC\x81 ok", {{"cafe\xCC\x81", true, false}, {" ", false, true}, {"ok", true, true}}},
        {"caf\xC3\xA9s", {{"caf\xC3\xA9s", true, false}}},
        {"a.\xCC\x81" "b", {{"a.\xCC\x81" "b", true, false}}},  // WB4 inside WB6-7
        {"1.\xC3\xA9", {{"1", true, true}, {".", false, true}, {"\xC3\xA9", true, false}}},
        {"x\xC2\xB7y", {{"x\xC2\xB7y", true, false}}},          // U+00B7 is MidLetter
        {" \xCC\x81 ", {{" \xCC\x81", false, false}, {" ", false, true}}},  // WB3d sees the raw pair
        {"\xE3\x80\x80\xE3\x80\x80", {{"\xE3\x80\x80\xE3\x80\x80", false, false}}},  // U+3000 U+3000
        {"\xE3\x82\xAB\xE3\x82\xBF", {{"\xE3\x82\xAB\xE3\x82\xBF", true, false}}},  // カタ (WB13)
        {"\xD7\x90\"\xD7\x91", {{"\xD7\x90\"\xD7\x91", true, false}}},              // א"ב (WB7b-c)
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9",                      // RI RI RI
         {{"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", false, false}, {"\xF0\x9F\x87\xA9", false, false}}},
        {"\xE2\x80\x8D\xF0\x9F\x9B\x91", {{"\xE2\x80\x8D\xF0\x9F\x9B\x91", false, false}}},  // ZWJ × pictograph
        {"\xC2\xB2", {{"\xC2\xB2", true, false}}},   // ² is No, a number
        {"\xCC\x81", {{"\xCC\x81", false, false}}},  // a mark alone
    };
    for (const auto& c : cases) EXPECT_EQ(segments(c.text), c.expected) << testing::PrintToString(c.text);
    EXPECT_TRUE(segments("").empty());
  });
}

namespace {

// UAX #29 read position by position over a whole text: the rules in order
// at each boundary, WB4 as "skip back over absorbed characters".
struct RefChar {
  WordBreak cls;
  bool pictographic, letter_or_number, ill_formed;
  size_t offset, len;
};

std::vector<Seg> reference_segments(const std::string& text) {
  std::vector<RefChar> ch;
  const unsigned char* p = qv_test::bytes(text);
  for (size_t at = 0; at < text.size();) {
    const Utf8Char u = decode_utf8(p + at, p + text.size());
    if (u.valid)
      ch.push_back({word_break(u.cp), is_extended_pictographic(u.cp), is_letter_or_number(u.cp), false, at, u.len});
    else
      ch.push_back({WordBreak::Other, false, false, true, at, 1});
    at += u.len;
  }
  using W = WordBreak;
  auto line_end = [](W w) { return w == W::CR || w == W::LF || w == W::Newline; };
  auto ignorable = [](W w) { return w == W::Extend || w == W::Format || w == W::ZWJ; };
  const long n = static_cast<long>(ch.size());
  auto absorbed = [&](long j) { return ignorable(ch[j].cls) && j > 0 && !line_end(ch[j - 1].cls); };
  auto before = [&](long j) {  // the last character before j that WB4 leaves
    for (j--; j >= 0 && absorbed(j); j--) {
    }
    return j;
  };
  auto after = [&](long j) {
    for (j++; j < n && absorbed(j); j++) {
    }
    return j;
  };
  auto cls = [&](long j) { return j >= 0 && j < n ? static_cast<int>(ch[j].cls) : -1; };
  auto ah = [&](long j) { return cls(j) == int(W::ALetter) || cls(j) == int(W::Hebrew_Letter); };
  auto is = [&](long j, W w) { return cls(j) == static_cast<int>(w); };
  auto mid_letter = [&](long j) { return is(j, W::MidLetter) || is(j, W::MidNumLet) || is(j, W::Single_Quote); };
  auto mid_num = [&](long j) { return is(j, W::MidNum) || is(j, W::MidNumLet) || is(j, W::Single_Quote); };
  auto breaks_before = [&](long i) {
    const W l = ch[i - 1].cls, r = ch[i].cls;
    if (l == W::CR && r == W::LF) return false;
    if (line_end(l) || line_end(r)) return true;
    if (l == W::ZWJ && ch[i].pictographic) return false;
    if (l == W::WSegSpace && r == W::WSegSpace) return false;
    if (ignorable(r)) return false;
    const long a = before(i), a2 = before(a), b = after(i);
    if (ah(a) && ah(i)) return false;
    if (ah(a) && mid_letter(i) && ah(b)) return false;
    if (ah(a2) && mid_letter(a) && ah(i)) return false;
    if (is(a, W::Hebrew_Letter) && is(i, W::Single_Quote)) return false;
    if (is(a, W::Hebrew_Letter) && is(i, W::Double_Quote) && is(b, W::Hebrew_Letter)) return false;
    if (is(a2, W::Hebrew_Letter) && is(a, W::Double_Quote) && is(i, W::Hebrew_Letter)) return false;
    if ((ah(a) || is(a, W::Numeric)) && (ah(i) || is(i, W::Numeric))) return false;
    if (is(a2, W::Numeric) && mid_num(a) && is(i, W::Numeric)) return false;
    if (is(a, W::Numeric) && mid_num(i) && is(b, W::Numeric)) return false;
    if (is(a, W::Katakana) && is(i, W::Katakana)) return false;
    if ((ah(a) || is(a, W::Numeric) || is(a, W::Katakana) || is(a, W::ExtendNumLet)) && is(i, W::ExtendNumLet))
      return false;
    if (is(a, W::ExtendNumLet) && (ah(i) || is(i, W::Numeric) || is(i, W::Katakana))) return false;
    if (is(a, W::Regional_Indicator) && is(i, W::Regional_Indicator)) {
      int run = 0;
      for (long j = a; j >= 0 && is(j, W::Regional_Indicator); j = before(j)) run++;
      if (run % 2 == 1) return false;
    }
    return true;
  };
  std::vector<Seg> out;
  long start = 0;
  for (long i = 1; i <= n; i++) {
    if (i < n && !breaks_before(i)) continue;
    Seg s{text.substr(ch[start].offset, ch[i - 1].offset + ch[i - 1].len - ch[start].offset), false, true};
    bool ln = false, bad = false;
    for (long j = start; j < i; j++) {
      ln = ln || ch[j].letter_or_number;
      bad = bad || ch[j].ill_formed;
    }
    for (unsigned char b : s.text) s.ascii = s.ascii && b < 0x80;
    s.is_word = ln && !bad;
    out.push_back(s);
    start = i;
  }
  return out;
}

}  // namespace

// Random text over characters of every class, ill-formed bytes among them,
// against the plain reading above; the ASCII path and the general one meet
// at every kind of join.
TEST(UnicodeWordBreak, RandomTextAgainstPlainReading) {
  with_each_classifier([&] {
    const std::vector<std::string> pieces = {
        "a", "Z", "7", "_", ".", ":", ",", ";", "'", "\"", " ", "\r", "\n", "\v", "-", "!", "(",
        "\xC3\xA9",          // é ALetter
        "\xCC\x81",          // U+0301 Extend
        "\xE2\x80\x8D",      // ZWJ
        "\xC2\xAD",          // U+00AD Format
        "\xD7\x90",          // א Hebrew_Letter
        "\xE3\x82\xAB",      // カ Katakana
        "\xE5\x8C\x97",      // 北 ideograph (Other, a letter)
        "\xE2\x80\x99",      // U+2019 MidNumLet
        "\xC2\xA0",          // U+00A0 no-break space, Other
        "\xF0\x9F\x87\xAB",  // regional indicator
        "\xF0\x9F\x9B\x91",  // 🛑 Extended_Pictographic
        "\xE2\x80\xAF",      // U+202F ExtendNumLet
        "\xC2\xB7",          // U+00B7 MidLetter
        "\xD9\xA3",          // Arabic-Indic three, Numeric
        "\xE3\x80\x80",      // U+3000 WSegSpace
        "\xC2\x85",          // U+0085 Newline
        "\xEF\xBC\x8E",      // U+FF0E MidNumLet
        "\xFF", "\x80", "\xE2\x82",  // ill-formed
    };
    std::mt19937 rng(29);
    for (int round = 0; round < 20000; round++) {
      std::string text;
      const int len = 1 + static_cast<int>(rng() % 12);
      for (int i = 0; i < len; i++) text += pieces[rng() % pieces.size()];
      ASSERT_EQ(segments(text), reference_segments(text)) << testing::PrintToString(text);
    }
    // Longer text, mostly ASCII, so that segments meet the 64-byte blocks'
    // edges everywhere: words, numbers and runs of spaces, some over 64 bytes.
    const std::vector<std::string> ascii = {"a", "b", "7", "_", ".", ":", ",", "'", " ", " ", "-", "\n", "\r"};
    for (int round = 0; round < 3000; round++) {
      std::string text;
      const int len = 1 + static_cast<int>(rng() % 300);
      const unsigned high_every = 1 + rng() % 40;
      for (int i = 0; i < len; i++) {
        if (rng() % 97 == 0) text += std::string(60 + rng() % 10, rng() % 2 ? 'x' : ' ');
        text += rng() % high_every == 0 ? pieces[rng() % pieces.size()] : ascii[rng() % ascii.size()];
      }
      ASSERT_EQ(segments(text), reference_segments(text)) << testing::PrintToString(text);
    }
  });
}

// Blocks full of characters that the block decides one by one: marks of
// two bytes (as many as 32 in a block), letters and numbers above ASCII.
TEST(UnicodeWordBreak, DenseBlocksAgainstPlainReading) {
  with_each_classifier([&] {
    std::string marks, joined, letters;
    for (int i = 0; i < 40; i++) marks += "\xC2\xB7";         // U+00B7 MidLetter
    for (int i = 0; i < 40; i++) joined += "a\xC2\xB7";       // a·a·a... one word
    for (int i = 0; i < 40; i++) letters += "\xC3\xA9\xD9\xA3";  // é and Arabic-Indic three
    for (const std::string& text : {marks, joined, letters, joined + " " + marks + letters})
      EXPECT_EQ(segments(text), reference_segments(text)) << testing::PrintToString(text);
  });
}

// The real corpora cut the same way by both readings, segment for segment.
TEST(UnicodeWordBreak, CorporaAgainstPlainReading) {
  with_each_classifier([&] {
    size_t checked = 0;
    for (const auto& path : {qv_test::corpora_dir("utf8") / "manfr.src", qv_test::corpora_dir("utf8") / "mande.src",
                             qv_test::corpora_dir() / "jargon.src", qv_test::corpora_dir() / "fortunes.src"}) {
      const std::string all = qv_test::read_file(path.string());
      const std::string name = path.filename().string();
      if (all.empty()) continue;
      // The plain reading is quadratic in places; a few documents of each.
      size_t start = 0;
      for (int doc = 0; doc < 40 && start < all.size(); doc++) {
        size_t stop = all.find('\x02', start);
        if (stop == std::string::npos) stop = all.size();
        const std::string text = all.substr(start, std::min<size_t>(stop - start, 20000));
        ASSERT_EQ(segments(text), reference_segments(text)) << name << " document " << doc;
        checked += text.size();
        start = stop + 1;
      }
    }
    if (checked == 0) GTEST_SKIP() << "no corpora beside the repository";
  });
}

// ---- normalization ---------------------------------------------------------------

namespace {

std::FILE* open_normalization_test() {
  const std::string path = data_path("NormalizationTest.txt.bz2");
  if (!std::filesystem::exists(path)) return nullptr;
  return popen(("bzip2 -dc '" + path + "'").c_str(), "r");
}

}  // namespace

// Every line of NormalizationTest.txt, all four forms, and the rule of its
// character-by-character section: every code point that section does not
// list is left alone by all of them.
TEST(UnicodeNormalization, NormalizationTestFile) {
  REQUIRE_DATA("NormalizationTest.txt.bz2");
  std::FILE* f = open_normalization_test();
  ASSERT_NE(f, nullptr);
  std::vector<bool> listed_alone(kCodeSpace, false);
  std::string section;
  char buf[4096];
  int lines = 0;
  while (std::fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    if (line[0] == '@') {
      section = line.substr(0, line.find_first_of(" \n"));
      continue;
    }
    line = line.substr(0, line.find('#'));
    if (line.find(';') == std::string::npos) continue;
    std::vector<std::u32string> c;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ';') && c.size() < 5) c.push_back(code_points(field));
    ASSERT_EQ(c.size(), 5u) << line;
    if (section == "@Part1") listed_alone[c[0][0]] = true;
    for (int i = 0; i < 5; i++) {
      ASSERT_EQ(hex(nfkc(c[i])), hex(c[3])) << "NFKC(c" << i + 1 << ") " << line;
      ASSERT_EQ(hex(nfkd(c[i])), hex(c[4])) << "NFKD(c" << i + 1 << ") " << line;
      ASSERT_EQ(hex(nfc(c[i])), hex(i < 3 ? c[1] : c[3])) << "NFC(c" << i + 1 << ") " << line;
      ASSERT_EQ(hex(nfd(c[i])), hex(i < 3 ? c[2] : c[4])) << "NFD(c" << i + 1 << ") " << line;
    }
    lines++;
  }
  pclose(f);
  EXPECT_GT(lines, 19000);
  for (uint32_t cp = 0; cp < kCodeSpace; cp++) {
    if (!is_scalar(cp) || listed_alone[cp]) continue;
    const std::u32string s(1, cp);
    ASSERT_EQ(nfkc(s), s) << std::hex << cp;
    ASSERT_EQ(nfkd(s), s) << std::hex << cp;
    ASSERT_EQ(nfc(s), s) << std::hex << cp;
    ASSERT_EQ(nfd(s), s) << std::hex << cp;
  }
}

TEST(UnicodeNormalization, Examples) {
  struct Case {
    std::u32string in, nfc, nfkc;
  } cases[] = {
      {U"e\u0301", U"\u00E9", U"\u00E9"},
      {U"\uFB01", U"\uFB01", U"fi"},
      {U"\U0001D400", U"\U0001D400", U"A"},
      {U"\u1100\u1161\u11A8", U"\uAC01", U"\uAC01"},            // Hangul L V T
      {U"\uAC00\u11A8", U"\uAC01", U"\uAC01"},                  // LV + T
      {U"a\u0302\u0323", U"\u1EAD", U"\u1EAD"},             // reordered, then composed
      {U"a\u0323\u0301\u0302", U"\u1EA1\u0301\u0302", U"\u1EA1\u0301\u0302"},  // U+0302 blocked
      {U"\u0301\u0301", U"\u0301\u0301", U"\u0301\u0301"},      // no starter
      {U"\u0958", U"\u0915\u093C", U"\u0915\u093C"},            // composition exclusion
      {U"\u212B", U"\u00C5", U"\u00C5"},                        // singleton
      {U"\uFDFA", U"\uFDFA",
       U"\u0635\u0644\u0649 \u0627\u0644\u0644\u0647 \u0639\u0644\u064A\u0647 \u0648\u0633\u0644\u0645"},
      {U"", U"", U""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(nfc(c.in)), hex(c.nfc)) << hex(c.in);
    EXPECT_EQ(hex(nfkc(c.in)), hex(c.nfkc)) << hex(c.in);
  }
}

// ---- case folding ------------------------------------------------------------------

TEST(UnicodeCaseFolding, Examples) {
  struct Case {
    std::u32string in, folded;
  } cases[] = {
      {U"Stra\u00DFe", U"strasse"},
      {U"\u1E9E", U"ss"},
      {U"\u0130", U"i\u0307"},
      {U"\u03A3\u03C3\u03C2", U"\u03C3\u03C3\u03C3"},
      {U"\uFB01", U"fi"},
      {U"\u041C\u043E\u0441\u043A\u0432\u0430", U"\u043C\u043E\u0441\u043A\u0432\u0430"},
      {U"\u0386\u0388", U"\u03AC\u03AD"},         // Greek with tonos
      {U"\u0390", U"\u03B9\u0308\u0301"},
      {U"\u1F88", U"\u1F00\u03B9"},
      {U"\uAB70\u13F8", U"\u13A0\u13F0"},           // Cherokee folds to the capitals
      {U"\u212A", U"k"},                             // Kelvin sign
      {U"\u00B5", U"\u03BC"},
      {U"\U00010400", U"\U00010428"},                // Deseret
      {U"\u0049", U"i"},                             // no Turkic mapping (status T)
      {U"\u5317", U"\u5317"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(case_fold(c.in)), hex(c.folded)) << hex(c.in);
}

TEST(UnicodeCaseFolding, CaseFoldingFile) {
  REQUIRE_DATA("CaseFolding.txt");
  std::map<char32_t, std::u32string> expected;
  for (const auto& f : data_lines("CaseFolding.txt"))
    if (f[1] == "C" || f[1] == "F") expected[std::stoul(f[0], nullptr, 16)] = code_points(f[2]);
  EXPECT_GT(expected.size(), 1400u);
  for (uint32_t cp = 0; cp < kCodeSpace; cp++) {
    if (!is_scalar(cp)) continue;
    auto it = expected.find(cp);
    ASSERT_EQ(hex(case_fold(std::u32string(1, cp))), hex(it == expected.end() ? std::u32string(1, cp) : it->second))
        << std::hex << cp;
  }
}

// ---- folding keys ---------------------------------------------------------------

TEST(UnicodeKeyFolder, Examples) {
  struct Case {
    std::string word, key;
  } cases[] = {
      {"\xF0\x9D\x90\x80", "a"},                                      // U+1D400
      {"\xEF\xAC\x81le", "file"},                                     // ﬁle
      {"cafe\xCC\x81", "caf\xC3\xA9"},                                // decomposed é
      {"Stra\xC3\x9F" "e", "strasse"},
      {"STRASSE", "strasse"},
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                     // Été
      {"\xE2\x84\xAB", "\xC3\xA5"},                                   // Angstrom sign
      {"\xE2\x85\xA8", "ix"},                                         // Roman numeral nine
      {"\xE2\x91\xA0", "1"},                                          // circled one
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "ab"},                             // fullwidth AB
      {"\xE5\x8C\x97", "\xE5\x8C\x97"},                               // 北
      {"\xCE\x90", "\xCE\x90"},                                       // ΐ folds and composes back
      {"\xE1\xBE\x88", "\xE1\xBC\x80\xCE\xB9"},                       // ᾈ
      {"\xC3\x85ngstr\xC3\xB6m", "\xC3\xA5ngstr\xC3\xB6m"},
      {"A\xCC\x8A", "\xC3\xA5"},                                      // A + ring composes after folding
      {"\xE3\x8C\x80", "\xE3\x82\xA2\xE3\x83\x91\xE3\x83\xBC\xE3\x83\x88"},  // ㌀ → アパート
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folded(c.word), c.key) << testing::PrintToString(c.word);
    EXPECT_EQ(key_by_definition(c.word), c.key) << testing::PrintToString(c.word);
  }
}

// Keys that grow past 255 bytes are cut at a code point boundary; 255 bytes
// of the worst expanders fit in the folder's scratch.
TEST(UnicodeKeyFolder, CutAt255Bytes) {
  struct Case {
    const char* name;
    std::string one;  // repeated up to 255 bytes
    bool grows;       // the full key is longer than 255 bytes
  } cases[] = {
      {"sharp s", "\xC3\x9F", false},             // 2 bytes → "ss"
      {"capital sharp s", "\xE1\xBA\x9E", false},  // 3 bytes → "ss"
      {"U+FDFA", "\xEF\xB7\xBA", true},          // 3 bytes → 18 code points
      {"U+FDFB", "\xEF\xB7\xBB", true},
      {"U+0390", "\xCE\x90", false},              // folds to 3 code points, composes back
      {"U+1F88", "\xE1\xBE\x88", true},          // 3 bytes → 5
      {"U+3300", "\xE3\x8C\x80", true},          // 3 bytes → 12
      {"U+FB03", "\xEF\xAC\x83", false},         // ﬃ
      {"U+0344", "\xCD\x84", true},               // two marks, reordered
      {"e + marks", "e\xCC\x81\xCC\xA3", false},
      {"U+1D400", "\xF0\x9D\x90\x80", false},
  };
  for (const auto& c : cases) {
    std::string word;
    while (word.size() + c.one.size() <= 255) word += c.one;
    const std::string key = folded(word);
    const std::string full = utf8(nfkc(case_fold(nfkc(utf32_of(word)))));
    EXPECT_EQ(key, key_by_definition(word)) << c.name;
    ASSERT_LE(key.size(), 255u) << c.name;
    EXPECT_EQ(full.size() > 255, c.grows) << c.name;
    EXPECT_EQ(full.compare(0, key.size(), key), 0) << c.name << ": the key is a prefix of the full fold";
    if (full.size() > 255) {
      EXPECT_GT(key.size(), 251u) << c.name;
      EXPECT_NE(static_cast<unsigned char>(full[key.size()]) & 0xC0, 0x80) << c.name << ": cut on a boundary";
    }
  }
  // A longer input is taken up to its last character within 255 bytes.
  std::string long_word = std::string(254, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(folded(long_word), std::string(254, 'a'));
}

// The fast path and the general one give the key of the definition: every
// code point alone, and random strings of characters that compose, reorder,
// fold and expand.
TEST(UnicodeKeyFolder, AgreesWithTheDefinition) {
  for (uint32_t cp = 0; cp < kCodeSpace; cp++) {
    if (!is_scalar(cp)) continue;
    const std::string s = utf8(std::u32string(1, cp));
    ASSERT_EQ(folded(s), key_by_definition(s)) << std::hex << cp;
  }
  const std::u32string alphabet =
      U"aAeEiIsSk\u00C5\u00E9\u00DF\u1E9E\u0130\u03A3\u03C2\u0390\u1F88\u0345\u0301\u0323\u0308"
      U"\u0300\u031B\uFB01\u212B\u212A\u1100\u1161\u11A8\uAC00\u0915\u093C\u0B47\u0B3E\u3099"
      U"\u304B\uFF76\uFF9E\u00B5\u01C4\u0587\U0001D400\uFDFA";
  std::mt19937 rng(15);
  for (int round = 0; round < 20000; round++) {
    std::u32string s;
    const int len = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < len; i++) s += alphabet[rng() % alphabet.size()];
    const std::string word = utf8(s);
    ASSERT_EQ(folded(word), key_by_definition(word)) << hex(s);
  }
  // An ill-formed byte is taken as U+FFFD.
  EXPECT_EQ(folded("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
}

// The words of the UTF-8 corpora: the key of the definition, and folding a
// key again changes nothing.
TEST(UnicodeKeyFolder, CorporaWordsFoldOnce) {
  size_t words = 0, non_ascii = 0;
  std::set<std::string> seen;
  for (const char* name : {"manfr.src", "mande.src"}) {
    const std::string all = qv_test::read_file((qv_test::corpora_dir("utf8") / name).string());
    const unsigned char* p = qv_test::bytes(all);
    WordSegmenter segs(p, p + all.size());
    WordSegment s;
    while (segs.next(&s)) {
      if (!s.is_word || s.end - s.begin > 255) continue;
      words++;
      std::string word(reinterpret_cast<const char*>(s.begin), s.end - s.begin);
      if (!seen.insert(word).second) continue;
      const std::string key = folded(word);
      if (!s.ascii) {
        non_ascii++;
        ASSERT_EQ(key, key_by_definition(word)) << word;
      }
      ASSERT_EQ(folded(key), key) << word;
    }
  }
  if (words == 0) GTEST_SKIP() << "no UTF-8 corpora beside the repository";
  EXPECT_GT(non_ascii, 1000u);
}
