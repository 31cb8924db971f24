// The Lovins stemmer and the stemming methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/stem.h"
#include "src/collection/stemmer.h"
#include "src/collection/word_rule.h"

using namespace qv;

namespace {

// Runs `method` on `word` in a heap buffer of exactly STEM_BUFFER_SIZE bytes,
// so that the sanitizer build catches any write past the stemmer's room.
std::string stemmed(int method, std::string_view word) {
  auto buf = std::make_unique<unsigned char[]>(STEM_BUFFER_SIZE);
  // A fill that is not zero makes the terminator check below mean something: a zero after the
  // result can only have been written by the stemmer.
  std::fill_n(buf.get(), STEM_BUFFER_SIZE, 0xAA);
  // Byte 0 holds the length, so a word can be at most 255 bytes; the letters start at byte 1.
  buf[0] = static_cast<unsigned char>(word.size());
  std::copy(word.begin(), word.end(), buf.get() + 1);
  stemmer(method, buf.get());
  // The closing zero is expected only when suffix stripping is on and the word has at least three
  // bytes; shorter words are returned untouched.
  if (word.size() >= 3 && (method & STEM_SUFFIX_STRIP)) {
    EXPECT_EQ(buf[buf[0] + 1], 0) << word;
  }
  // The view points into `buf`, so the result must be copied out before the buffer is freed on
  // return.
  return std::string(str255_view(buf.get()));
}

// Strips without folding case, so the lower-case endings do not match capitals: "NATIONALLY" comes
// back whole, while "Bill" still loses an l.
std::string lovins(std::string_view word) { return stemmed(STEM_SUFFIX_STRIP, word); }

}  // namespace

TEST(Stem, Examples) {
  struct Case {
    const char* word;
    const char* stem;
  } cases[] = {
      {"is", "is"}, {"as", "as"},  // under three bytes
      {"nationally", "nat"},       // "ationally" is longer than n - 2
      {"sending", "sens"},         // second "end" rule
      {"attend", "attens"}, {"amend", "amens"},
      {"sitting", "sit"}, {"running", "run"}, {"bill", "bil"}, {"add", "ad"},
      {"buzz", "buzz"}, {"staff", "staff"},  // z and f are not undoubled
      {"ministr", "minister"},
      {"metal", "metal"}, {"basal", "bas"}, {"crystal", "crystal"}, {"ideal", "ide"},
      {"john's", "john"}, {"boys'", "boy"},
      {"ate", "at"}, {"ion", "ion"}, {"fly", "fly"}, {"happy", "hap"},
      {"things", "thing"}, {"buses", "bus"}, {"agreed", "agreed"}, {"hopeful", "hop"},
      {"fries", "fr"}, {"policies", "polici"}, {"nation", "nat"}, {"condition", "condit"},
      {"lesson", "lesson"}, {"mention", "ment"}, {"onion", "onion"},
      {"sensor", "sens"}, {"motor", "motor"}, {"doctor", "doct"},
      {"infinity", "infin"}, {"virginity", "virgin"}, {"masculinity", "mascl"},
      {"consul", "consl"}, {"foul", "foul"},
      {"usher", "ushes"}, {"cipher", "cipher"}, {"other", "other"},
      {"planet", "planet"}, {"target", "targes"},
      {"solve", "solut"}, {"index", "indic"}, {"matrix", "matric"}, {"complex", "complec"},
      {"analyze", "analys"},
      {"specification", "specif"}, {"medication", "medic"},
      {"related", "rel"}, {"created", "creat"}, {"machine", "mach"}, {"vaccine", "vaccin"},
      {"methyl", "methyl"}, {"vinyl", "vin"}, {"album", "album"}, {"serum", "ser"},
      {"focus", "foc"}, {"bonus", "bonus"}, {"linear", "lin"}, {"near", "near"},
      {"creature", "cr"}, {"favorite", "favor"}, {"granite", "granit"},
      {"passionate", "passion"}, {"affectionate", "affect"},
      {"bride", "br"}, {"oxide", "oxid"}, {"early", "ear"},
      {"using", "using"}, {"sawing", "sawing"}, {"basking", "bask"},
      {"cellars", "cel"}, {"pillar", "pil"}, {"realize", "re"},
      {"event", "event"}, {"parent", "parent"}, {"student", "stud"}, {"basis", "bas"},
      {"NATIONALLY", "NATIONALLY"}, {"BILL", "BILL"}, {"Bill", "Bil"},
  };
  for (const Case& c : cases) EXPECT_EQ(lovins(c.word), c.stem) << c.word;
}

// A 255-byte stem that a spelling change would make 256 bytes long keeps
// its letters; one byte shorter, the change applies.
TEST(Stem, LengthByteLimit) {
  // 248 + 7 = 255 bytes, the most a length byte can hold; "ministr" -> "minister" would add one
  // more.
  std::string at_limit = std::string(248, 'a') + "ministr";
  ASSERT_EQ(at_limit.size(), 255u);
  EXPECT_EQ(lovins(at_limit), at_limit);
  std::string below = std::string(247, 'a') + "ministr";
  EXPECT_EQ(lovins(below), std::string(247, 'a') + "minister");
  // 251 + 4 = 255 bytes again, this time with a rule that replaces three letters by four.
  std::string solve = std::string(251, 'b') + "solv";  // olv -> olut
  EXPECT_EQ(lovins(solve), solve);
  // Shortening changes are not affected.
  std::string consul = std::string(249, 'c') + "consul";
  // "consul" -> "consl" takes 255 bytes down to 254, so the limit must not block it.
  EXPECT_EQ(lovins(consul), std::string(249, 'c') + "consl");
}

// The method is a set of bits: 1 folds A-Z to lower case, 2 strips suffixes. Method 3 must fold
// first, since "NATIONALLY" gives "nat" under 3 but stays whole under 2. The word "AZ@[`{" puts
// the bytes just outside both letter ranges to the test.
TEST(Stemmer, Methods) {
  struct Case {
    int method;
    std::string_view word, result;
  } cases[] = {
      {0, "Nationally", "Nationally"},
      {1, "Nationally", "nationally"},
      {1, "\xC0" "B", "\xC0" "b"},  // accented capitals are not folded
      {1, "AZ@[`{", "az@[`{"},
      {2, "NATIONALLY", "NATIONALLY"},
      {3, "NATIONALLY", "nat"},
      {3, "Sending", "sens"},
      {0, "", ""}, {3, "", ""}, {3, "X", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(stemmed(c.method, c.word), c.result) << c.method << " " << c.word;
}

// ---- differential check against a plain transcription of the algorithm --------

namespace {

// Tells whether an ending may be removed, given `s`, the stem that would remain. `s` must have at
// least two bytes, because the last two are read unconditionally; reference_stem ensures this by
// the longest ending it tries.
bool reference_condition(uint8_t cond, const std::string& s) {
  size_t n = s.size();
  // x, y and z are the last, second last and third last letters; z is '\0' for a two-letter stem,
  // so it matches no letter tested below.
  char x = s[n - 1], y = s[n - 2], z = n >= 3 ? s[n - 3] : '\0';
  auto in = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
  switch (cond) {
    case kCondNone: return true;
    case kCondB: return n >= 3;
    case kCondC: return n >= 4;
    case kCondD: return n >= 5;
    case kCondE: return x != 'e';
    case kCondF: return n >= 3 && x != 'e';
    case kCondG: return n >= 3 && x == 'f';
    case kCondH: return x == 't' || (x == 'l' && y == 'l');
    case kCondI: return !in(x, "oe");
    case kCondJ: return !in(x, "ae");
    // Differs from kCondX in asking for three letters in every case: a two-letter stem ending in l
    // passes X but fails here.
    case kCondK: return n >= 3 && (in(x, "li") || (x == 'e' && z == 'u'));
    case kCondL: return x == 's' ? y == 'o' : !in(x, "ux");
    case kCondM: return !in(x, "acem");
    // An s in third last place needs a letter before it: "sab" has n = 3 and fails, "xsab" has n =
    // 4 and passes.
    case kCondN: return n >= 3 && !(z == 's' && n < 4);
    case kCondO: return in(x, "li");
    case kCondP: return x != 'c';
    case kCondQ: return n >= 3 && !in(x, "ln");
    case kCondR: return in(x, "nr");
    case kCondS: return x == 't' ? y != 't' : (x == 'r' && y == 'd');
    case kCondT: return x == 't' ? y != 'o' : x == 's';
    case kCondU: return in(x, "lmnr");
    case kCondV: return x == 'c';
    case kCondW: return !in(x, "su");
    case kCondX: return in(x, "li") || (x == 'e' && n >= 3 && z == 'u');
    case kCondY: return x == 'n' && y == 'i';
    case kCondZ: return x != 'f';
    case kCondAA:
      return in(x, "dflt") || (x == 'h' && in(y, "tp")) || (x == 'r' && in(y, "oe")) ||
             (x == 's' && y == 'e');
    case kCondBB:
      // Only the exact stem "met" is refused, so "mett" passes, whereas "ryst" is refused at the
      // end of longer stems too, such as "cryst".
      return n >= 3 && s != "met" && !(n >= 4 && s.ends_with("ryst"));
    case kCondCC: return x == 'l';
  }
  // Reached only by a condition value without a case; the test fails and the ending counts as not
  // removable.
  ADD_FAILURE() << "unknown condition " << int{cond};
  return false;
}

// Works in three steps whose order matters: remove one ending, undouble the last letter, then
// apply at most one spelling change to what is left. It knows nothing of the 255-byte limit, so it
// is meant for short words.
std::string reference_stem(std::string w) {
  if (w.size() < 3) return w;
  size_t n = w.size();
  static const std::unordered_map<std::string_view, uint8_t> endings = [] {
    std::unordered_map<std::string_view, uint8_t> m;
    // emplace keeps the first entry should an ending be listed twice.
    for (const ending_entry& e : Ending_List) m.emplace(e.ending, e.cond);
    return m;
  }();
  // Tries the longest ending first and leaves at least two letters. For "nationally" n is 10, so k
  // starts at 8 and the nine-letter "ationally" is never tried; "ionally" at k = 7 leaves "nat".
  // As n is at least 3, k starts at 1 or more.
  for (size_t k = std::min<size_t>(11, n - 2); k >= 1; k--) {
    auto e = endings.find(std::string_view(w).substr(n - k));
    std::string rest = w.substr(0, n - k);
    // An ending whose condition fails does not stop the search; a shorter one may still be
    // removed.
    if (e != endings.end() && reference_condition(e->second, rest)) {
      w = rest;
      break;
    }
  }
  // Stays the last letter after undoubling too, since that drops one of two equal letters: "sitt"
  // becomes "sit" and `last` is still t.
  char last = w.back();
  if (w.size() >= 2 && w[w.size() - 2] == last && std::string_view("bdglmnprst").find(last) != std::string_view::npos)
    w.pop_back();
  for (const recode_rule& r : Recode_Rules) {
    if (r.old_end.back() != last || !w.ends_with(r.old_end)) continue;
    size_t keep = w.size() - r.old_end.size();
    // A forbidden letter just before the old ending rules out this rule only, and the later ones
    // are still tried. With nothing before the ending, the rule applies.
    if (keep > 0 && r.cond.find(w[keep - 1]) != std::string_view::npos) continue;
    w = w.substr(0, keep) + std::string(r.new_end);
    break;
  }
  return w;
}

}  // namespace

// Every ending and every spelling change, behind short stems chosen to meet
// each condition's letters and lengths both ways.
TEST(Stem, AgreesWithPlainTranscription) {
  // Besides the empty stem, these hit the special cases: "met" against "mett", "ryst" and "cryst",
  // and "sab" against "xsab".
  std::vector<std::string> stems = {"", "met", "ryst", "cryst", "sab", "xsab", "xu", "eu", "ss", "mett"};
  const std::string letters = "adefhilnoprstux";
  for (char a : letters) {
    stems.push_back(std::string(1, a));
    for (char b : letters) {
      stems.push_back(std::string{a, b});
      // Puts s or u third from the end, where conditions K, N and X look. A string_view is used
      // because looping over the bare literal would also visit its closing zero. In all this makes
      // 10 + 15 * (1 + 15 * 3) = 700 stems.
      for (char c : std::string_view("su")) stems.push_back(std::string{c, a, b});
    }
  }
  std::vector<std::string_view> tails;
  for (const ending_entry& e : Ending_List) tails.push_back(e.ending);
  for (const recode_rule& r : Recode_Rules) tails.push_back(r.old_end);
  // Doubled letters with no ending after them; "zz" and "ff" must stay double.
  for (std::string_view d : {"bb", "dd", "gg", "ll", "mm", "nn", "pp", "rr", "ss", "tt", "zz", "ff"}) tails.push_back(d);

  int checked = 0, differing = 0;
  for (const std::string& s : stems)
    for (std::string_view t : tails) {
      std::string word = s + std::string(t);
      std::string expected = reference_stem(word);
      std::string got = lovins(word);
      checked++;
      // The counter rises only on a mismatch, so the first 20 are printed while all of them are
      // counted.
      if (got != expected && ++differing <= 20) ADD_FAILURE() << word << ": " << got << " != " << expected;
    }
  EXPECT_EQ(differing, 0) << "of " << checked;
}

TEST(Stem, TablesAreWhole) {
  // The counts of endings per condition, as the stemmer's definition lists them.
  int per_cond[kCondCC + 1] = {};
  for (const ending_entry& e : Ending_List) per_cond[e.cond]++;
  // Slots below kCondNone are left out, giving one count for each of the 29 conditions in order;
  // the expected counts add up to 294 endings.
  std::vector<int> got(per_cond + kCondNone, per_cond + kCondCC + 1);
  std::vector<int> expected = {199, 30, 6, 1, 15, 8, 2, 1, 3, 1, 1, 2, 2, 2, 1,
                               1,   1,  2, 1, 1,  1, 1, 1, 1, 4, 1, 1, 3, 1};
  EXPECT_EQ(got, expected);
  int groups[256] = {};
  // Grouped by the last letter of the old ending, the letter by which reference_stem skips rules;
  // the cast keeps the index from going negative.
  for (const recode_rule& r : Recode_Rules) groups[static_cast<unsigned char>(r.old_end.back())]++;
  EXPECT_EQ((std::vector<int>{groups['d'], groups['l'], groups['r'], groups['s'], groups['t'], groups['v'],
                              groups['x'], groups['z']}),
            (std::vector<int>{11, 1, 3, 1, 7, 2, 8, 1}));
}
