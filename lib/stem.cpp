// The Lovins stemmer: ending list, conditions, undoubling and recoding.
//
// Endings are found through a trie of the reversed endings, built at compile
// time: walking back from the word's last byte visits every ending that the
// word ends with, shortest first, so the last one whose condition passes is
// the longest such ending.
#include "lib/stem.h"

#include <array>
#include <cstring>

namespace qv {

// No row may carry condition 0, because the trie reads 0 as "no ending stops here"; the
// enumeration therefore starts at 1. The order of the rows does not decide which ending wins,
// since the walk in stem() goes by length.
constexpr ending_entry Ending_List[NUM_ENDINGS] = {
    // '
    {"'s", kCondNone},
    // a
    {"a", kCondNone}, {"ae", kCondNone}, {"al", kCondBB}, {"ar", kCondX}, {"as", kCondB},
    {"acy", kCondNone}, {"age", kCondB}, {"aic", kCondNone}, {"als", kCondBB},
    {"ant", kCondB}, {"ars", kCondO}, {"ary", kCondF}, {"ata", kCondNone},
    {"ate", kCondNone}, {"able", kCondNone}, {"ably", kCondNone}, {"ages", kCondB},
    {"ally", kCondB}, {"ance", kCondB}, {"ancy", kCondB}, {"ants", kCondB},
    {"aric", kCondNone}, {"arly", kCondK}, {"ated", kCondI}, {"ates", kCondNone},
    {"atic", kCondB}, {"ator", kCondNone}, {"acies", kCondNone}, {"acity", kCondNone},
    {"aging", kCondB}, {"aical", kCondNone}, {"alism", kCondB}, {"alist", kCondNone},
    {"ality", kCondNone}, {"alize", kCondNone}, {"allic", kCondBB}, {"anced", kCondB},
    {"ances", kCondB}, {"antic", kCondC}, {"arial", kCondNone}, {"aries", kCondNone},
    {"arily", kCondNone}, {"arity", kCondB}, {"arize", kCondNone}, {"aroid", kCondNone},
    {"ately", kCondNone}, {"ating", kCondI}, {"ation", kCondB}, {"ative", kCondNone},
    {"ators", kCondNone}, {"atory", kCondNone}, {"ature", kCondE}, {"aceous", kCondNone},
    {"acious", kCondB}, {"action", kCondG}, {"alness", kCondNone}, {"ancial", kCondNone},
    {"ancies", kCondNone}, {"ancing", kCondB}, {"ariser", kCondNone},
    {"arized", kCondNone}, {"arizer", kCondNone}, {"atable", kCondNone},
    {"ations", kCondB}, {"atives", kCondNone}, {"ability", kCondNone},
    {"aically", kCondNone}, {"alistic", kCondB}, {"alities", kCondNone},
    {"ariness", kCondE}, {"aristic", kCondNone}, {"arizing", kCondNone},
    {"ateness", kCondNone}, {"atingly", kCondNone}, {"ational", kCondB},
    {"atively", kCondNone}, {"ativism", kCondNone}, {"ableness", kCondNone},
    {"arizable", kCondNone}, {"allically", kCondC}, {"antaneous", kCondNone},
    {"antiality", kCondNone}, {"arisation", kCondNone}, {"arization", kCondNone},
    {"ationally", kCondB}, {"ativeness", kCondNone}, {"antialness", kCondNone},
    {"arisations", kCondNone}, {"arizations", kCondNone}, {"alistically", kCondB},
    {"arizability", kCondNone},
    // e
    {"e", kCondNone}, {"ed", kCondE}, {"en", kCondF}, {"es", kCondE}, {"eal", kCondY},
    {"ear", kCondY}, {"ely", kCondE}, {"ene", kCondE}, {"ent", kCondC}, {"ery", kCondE},
    {"ese", kCondNone}, {"ealy", kCondY}, {"edly", kCondE}, {"eful", kCondNone},
    {"eity", kCondNone}, {"ence", kCondNone}, {"ency", kCondNone}, {"ened", kCondE},
    {"enly", kCondE}, {"eous", kCondNone}, {"early", kCondY}, {"ehood", kCondNone},
    {"eless", kCondNone}, {"elity", kCondNone}, {"ement", kCondNone},
    {"enced", kCondNone}, {"ences", kCondNone}, {"eness", kCondE}, {"ening", kCondE},
    {"ental", kCondNone}, {"ented", kCondC}, {"ently", kCondNone}, {"eature", kCondZ},
    {"efully", kCondNone}, {"encies", kCondNone}, {"encing", kCondNone},
    {"ential", kCondNone}, {"enting", kCondC}, {"entist", kCondNone},
    {"eously", kCondNone}, {"elihood", kCondE}, {"encible", kCondNone},
    {"entally", kCondNone}, {"entials", kCondNone}, {"entiate", kCondNone},
    {"entness", kCondNone}, {"entation", kCondNone}, {"entially", kCondNone},
    {"eousness", kCondNone}, {"eableness", kCondE}, {"entations", kCondNone},
    {"entiality", kCondNone}, {"entialize", kCondNone}, {"entiation", kCondNone},
    {"entialness", kCondNone},
    // f
    {"ful", kCondNone}, {"fully", kCondNone}, {"fulness", kCondNone},
    // h
    {"hood", kCondNone},
    // i
    {"i", kCondNone}, {"ia", kCondNone}, {"ic", kCondNone}, {"is", kCondNone},
    {"ial", kCondNone}, {"ian", kCondNone}, {"ics", kCondNone}, {"ide", kCondL},
    {"ied", kCondNone}, {"ier", kCondNone}, {"ies", kCondP}, {"ily", kCondNone},
    {"ine", kCondM}, {"ing", kCondN}, {"ion", kCondQ}, {"ish", kCondC}, {"ism", kCondB},
    {"ist", kCondNone}, {"ite", kCondAA}, {"ity", kCondNone}, {"ium", kCondNone},
    {"ive", kCondNone}, {"ize", kCondF}, {"ials", kCondNone}, {"ians", kCondNone},
    {"ible", kCondNone}, {"ibly", kCondNone}, {"ical", kCondNone}, {"ides", kCondL},
    {"iers", kCondNone}, {"iful", kCondNone}, {"ines", kCondM}, {"ings", kCondN},
    {"ions", kCondB}, {"ious", kCondNone}, {"isms", kCondB}, {"ists", kCondNone},
    {"itic", kCondH}, {"ized", kCondF}, {"izer", kCondF}, {"ially", kCondNone},
    {"icant", kCondNone}, {"ician", kCondNone}, {"icide", kCondNone},
    {"icism", kCondNone}, {"icist", kCondNone}, {"icity", kCondNone}, {"idine", kCondI},
    {"iedly", kCondNone}, {"ihood", kCondNone}, {"inate", kCondNone},
    {"iness", kCondNone}, {"ingly", kCondB}, {"inism", kCondJ}, {"inity", kCondCC},
    {"ional", kCondNone}, {"ioned", kCondNone}, {"ished", kCondNone},
    {"istic", kCondNone}, {"ities", kCondNone}, {"itous", kCondNone},
    {"ively", kCondNone}, {"ivity", kCondNone}, {"izers", kCondF}, {"izing", kCondF},
    {"ialist", kCondNone}, {"iality", kCondNone}, {"ialize", kCondNone},
    {"ically", kCondNone}, {"icance", kCondNone}, {"icians", kCondNone},
    {"icists", kCondNone}, {"ifully", kCondNone}, {"ionals", kCondNone},
    {"ionate", kCondD}, {"ioning", kCondNone}, {"ionist", kCondNone},
    {"iously", kCondNone}, {"istics", kCondNone}, {"izable", kCondE},
    {"ibility", kCondNone}, {"icalism", kCondNone}, {"icalist", kCondNone},
    {"icality", kCondNone}, {"icalize", kCondNone}, {"ication", kCondG},
    {"icianry", kCondNone}, {"ination", kCondNone}, {"ingness", kCondNone},
    {"ionally", kCondNone}, {"isation", kCondNone}, {"ishness", kCondNone},
    {"istical", kCondNone}, {"iteness", kCondNone}, {"iveness", kCondNone},
    {"ivistic", kCondNone}, {"ivities", kCondNone}, {"ization", kCondF},
    {"izement", kCondNone}, {"ibleness", kCondNone}, {"icalness", kCondNone},
    {"ionalism", kCondNone}, {"ionality", kCondNone}, {"ionalize", kCondNone},
    {"iousness", kCondNone}, {"izations", kCondNone}, {"ionalness", kCondNone},
    {"istically", kCondNone}, {"itousness", kCondNone}, {"izability", kCondNone},
    {"izational", kCondNone}, {"izationally", kCondB},
    // l
    {"ly", kCondB}, {"less", kCondNone}, {"lily", kCondNone}, {"lessly", kCondNone},
    {"lessness", kCondNone},
    // n
    {"ness", kCondNone}, {"nesses", kCondNone},
    // o
    {"o", kCondNone}, {"on", kCondS}, {"or", kCondT}, {"oid", kCondNone},
    {"one", kCondR}, {"ous", kCondNone}, {"ogen", kCondNone}, {"oidal", kCondNone},
    {"oides", kCondNone}, {"otide", kCondNone}, {"ously", kCondNone},
    {"oidism", kCondNone}, {"oidally", kCondNone}, {"ousness", kCondNone},
    // s
    {"s", kCondW}, {"s'", kCondNone},
    // u
    {"um", kCondU}, {"us", kCondV},
    // w
    {"ward", kCondNone}, {"wise", kCondNone},
    // y
    {"y", kCondB}, {"yl", kCondR}, {"ying", kCondB}, {"yish", kCondNone}
};

// Order inside a group matters: "dex" and its like must stand before the general "ex". "index"
// thus becomes "indic"; with "ex" tried first it would become "indec".
constexpr recode_rule Recode_Rules[NUM_RECODE_RULES] = {
    // d: the two "end" rules differ only in their exception, so every stem
    // ending in "end" is recoded; "ent" has no rule.
    {"uad", "uas", ""}, {"vad", "vas", ""}, {"cid", "cis", ""},
    {"lid", "lis", ""}, {"erid", "eris", ""}, {"pand", "pans", ""},
    {"end", "ens", "s"}, {"end", "ens", "m"}, {"ond", "ons", ""},
    {"lud", "lus", ""}, {"rud", "rus", ""},
    // l
    {"ul", "l", "aio"},
    // r
    {"istr", "ister", ""}, {"metr", "meter", ""}, {"her", "hes", "pt"},
    // s
    {"urs", "ur", ""},
    // t
    {"uct", "uc", ""}, {"umpt", "um", ""}, {"rpt", "rb", ""},
    {"mit", "mis", ""}, {"ert", "ers", ""}, {"et", "es", "n"},
    {"yt", "ys", ""},
    // v
    {"iev", "ief", ""}, {"olv", "olut", ""},
    // x
    {"bex", "bic", ""}, {"dex", "dic", ""}, {"pex", "pic", ""},
    {"tex", "tic", ""}, {"ax", "ac", ""}, {"ex", "ec", ""},
    {"ix", "ic", ""}, {"lux", "luc", ""},
    // z
    {"yz", "ys", ""},
};

namespace {

// Neighbours are compared by first letter, then by length, then by text, so "s" comes before "s'"
// and "ae" before "al". The last test is strict, which makes two equal rows fail as well; in the
// trie the second would overwrite the condition of the first.
constexpr bool sorted_by_letter_length_text() {
  for (int i = 1; i < NUM_ENDINGS; i++) {
    const auto& a = Ending_List[i - 1].ending;
    const auto& b = Ending_List[i].ending;
    if (a[0] != b[0]) {
      if (a[0] > b[0]) return false;
    } else if (a.size() != b.size()) {
      if (a.size() > b.size()) return false;
    } else if (!(a < b)) {
      return false;
    }
  }
  return true;
}
static_assert(sorted_by_letter_length_text(), "ending list out of order or duplicated");

// Column of each byte in the trie; 0 for bytes no ending contains.
constexpr std::array<uint8_t, 256> make_letter_columns() {
  std::array<uint8_t, 256> col{};
  uint8_t next = 1;
  for (const auto& e : Ending_List)
    for (char ch : e.ending) {
      auto c = static_cast<unsigned char>(ch);
      // Columns are numbered in order of first appearance: the first row gives 1 to the apostrophe
      // and 2 to "s", and the next row gives 3 to "a".
      if (!col[c]) col[c] = next++;
    }
  return col;
}
constexpr std::array<uint8_t, 256> kLetterColumn = make_letter_columns();

constexpr int count_columns() {
  // The numbers have no gaps, so the largest one plus one, for column 0, is the width of a trie
  // row.
  int n = 0;
  for (uint8_t c : kLetterColumn) n = c > n ? c : n;
  return n + 1;
}
constexpr int kColumns = count_columns();

// The size is a parameter so that one builder can serve twice, first with ample room to count the
// nodes and then at the exact size.
template <int Nodes>
struct ending_trie {
  // child[node][column]; node 0 is the root and also means "no such node",
  // since no edge leads back to the root. Column 0 is always 0.
  uint16_t child[Nodes][kColumns];
  uint8_t cond[Nodes];  // 0 where no ending ends
  // Nodes taken so far, the root included, which is also the number of the next free node.
  int used;
};

template <int Nodes>
constexpr ending_trie<Nodes> build_trie() {
  ending_trie<Nodes> t{};
  t.used = 1;
  for (const auto& e : Ending_List) {
    int node = 0;
    // Letters go in from last to first: "ing" takes the edges g, n, i, and "ying" goes on from the
    // same node along y. Endings with a common tail share nodes that way.
    for (size_t i = e.ending.size(); i-- > 0;) {
      int col = kLetterColumn[static_cast<unsigned char>(e.ending[i])];
      if (!t.child[node][col]) t.child[node][col] = static_cast<uint16_t>(t.used++);
      node = t.child[node][col];
    }
    // Only the node of the ending's first letter gets the condition. Nodes passed on the way stay
    // 0 unless another ending stops there, as "ng" does on the way to "ing".
    t.cond[node] = e.cond;
  }
  return t;
}

// The first build allows for endings that share nothing: 294 * 11 letters plus the root make 3235
// nodes, which also fits the uint16_t links. Only its count is kept, and the table used at run
// time is built with exactly that many nodes.
constexpr int kTrieNodes = build_trie<NUM_ENDINGS * MAX_ENDING_LEN + 1>().used;
constexpr ending_trie<kTrieNodes> kEndings = build_trie<kTrieNodes>();

// A table indexed by byte, so the test in stem() is one lookup. Doubles of other letters, such as
// "ff", are kept.
constexpr std::array<bool, 256> make_undoubled() {
  std::array<bool, 256> t{};
  for (char c : std::string_view("bdglmnprst")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kUndoubled = make_undoubled();

// First rule and number of rules of each last letter.
struct rule_group {
  // For a letter without rules `count` stays 0, so the loop in stem() does not run and `first` has
  // no meaning.
  uint8_t first;
  uint8_t count;
};
constexpr std::array<rule_group, 256> make_rule_groups() {
  std::array<rule_group, 256> g{};
  for (int i = 0; i < NUM_RECODE_RULES; i++) {
    auto last = static_cast<unsigned char>(Recode_Rules[i].old_end.back());
    // The first row seen for a letter opens its group; later rows only raise the count. That
    // describes the group correctly only when its rows are adjacent, which groups_contiguous()
    // checks.
    if (!g[last].count) g[last].first = static_cast<uint8_t>(i);
    g[last].count++;
  }
  return g;
}
constexpr std::array<rule_group, 256> kRuleGroups = make_rule_groups();

// A misplaced row is still counted under its letter, so the range would run into rows of another
// one. With letters d, l, d the group of d would be rows 0 and 1, and row 1 fails the comparison.
constexpr bool groups_contiguous() {
  for (int c = 0; c < 256; c++)
    for (int i = 0; i < kRuleGroups[c].count; i++)
      if (static_cast<unsigned char>(Recode_Rules[kRuleGroups[c].first + i].old_end.back()) != c)
        return false;
  return true;
}
static_assert(groups_contiguous(), "recoding rules not grouped by last letter");

// Whether w[1..n] ends with `end`; compared from the back, where most
// rules of a group already differ.
inline bool ends_with(const unsigned char* w, int n, std::string_view end) {
  int k = static_cast<int>(end.size());
  // A stem shorter than `end` must fail here, or the loop would reach the length byte at w[0] and
  // go below it.
  if (n < k) return false;
  for (int i = 1; i <= k; i++)
    if (w[n + 1 - i] != static_cast<unsigned char>(end[k - i])) return false;
  return true;
}

inline bool condition_holds(uint8_t cond, const unsigned char* w, int n) {
  // x, y and z are the last, second last and third last bytes of the stem. Reading y needs n >= 2;
  // z is 0 for a two-byte stem, because w[n - 2] would then be the length byte.
  unsigned char x = w[n], y = w[n - 1], z = n >= 3 ? w[n - 2] : 0;
  switch (cond) {
    case kCondNone: return true;
    case kCondB: return n >= 3;
    case kCondC: return n >= 4;
    case kCondD: return n >= 5;
    case kCondE: return x != 'e';
    case kCondF: return n >= 3 && x != 'e';
    case kCondG: return n >= 3 && x == 'f';
    case kCondH: return x == 't' || (x == 'l' && y == 'l');
    case kCondI: return x != 'o' && x != 'e';
    case kCondJ: return x != 'a' && x != 'e';
    // With a final e the third last letter decides: "rule" passes through its u, "rope" does not.
    case kCondK: return n >= 3 && (x == 'l' || x == 'i' || (x == 'e' && z == 'u'));
    case kCondL: return x == 's' ? y == 'o' : x != 'u' && x != 'x';
    case kCondM: return x != 'a' && x != 'c' && x != 'e' && x != 'm';
    // Three bytes are enough unless the third last is s, which asks for four. "string" therefore
    // keeps its "ing": "str" has three bytes and z is s.
    case kCondN: return n >= 3 && (z != 's' || n >= 4);
    case kCondO: return x == 'l' || x == 'i';
    case kCondP: return x != 'c';
    case kCondQ: return n >= 3 && x != 'l' && x != 'n';
    case kCondR: return x == 'n' || x == 'r';
    case kCondS: return x == 't' ? y != 't' : x == 'r' && y == 'd';
    case kCondT: return x == 't' ? y != 'o' : x == 's';
    case kCondU: return x == 'l' || x == 'm' || x == 'n' || x == 'r';
    case kCondV: return x == 'c';
    case kCondW: return x != 's' && x != 'u';
    // The letters are those of kCondK, but a two-byte stem ending in l or i passes here too.
    case kCondX: return x == 'l' || x == 'i' || (x == 'e' && n >= 3 && z == 'u');
    case kCondY: return x == 'n' && y == 'i';
    case kCondZ: return x != 'f';
    case kCondAA:
      return x == 'd' || x == 'f' || x == 'l' || x == 't' ||
             (x == 'h' && (y == 't' || y == 'p')) ||
             (x == 'r' && (y == 'o' || y == 'e')) || (x == 's' && y == 'e');
    case kCondBB:
      if (n < 3) return false;
      // For "metal" the ending "al" would leave "met", so it is refused. Longer stems are tested
      // for a final "ryst" instead, which keeps "al" on "crystal"; with n >= 4 the compared bytes
      // start at w[1] or later.
      if (n == 3) return std::memcmp(w + 1, "met", 3) != 0;
      return std::memcmp(w + n - 3, "ryst", 4) != 0;
    case kCondCC: return x == 'l';
  }
  // Reached only for a value outside the enumeration, which thus refuses the ending.
  return false;
}

}  // namespace

// Gives callers elsewhere the very test that stem() applies, since condition_holds is local to
// this file.
bool ending_condition_holds(uint8_t cond, const unsigned char* w, int n) {
  return condition_holds(cond, w, n);
}

// Cutting, undoubling and recoding each work on the length left by the step before. "running"
// loses "ing" because "runn" passes kCondN, undoubling leaves "run", and no rule exists for a
// final n.
void stem(unsigned char* word) {
  int n = word[0];
  if (n < 3) return;
  word[n + 1] = 0;

  // At least two bytes always remain.
  int longest = n - 2 < MAX_ENDING_LEN ? n - 2 : MAX_ENDING_LEN;
  // `node` starts at the trie's root, and a `cut` of 0 means that no ending is removed.
  int node = 0, cut = 0;
  for (int k = 1; k <= longest; k++) {
    node = kEndings.child[node][kLetterColumn[word[n + 1 - k]]];
    // Once no ending continues with this byte, no longer one can match either, while the cut found
    // so far stands.
    if (!node) break;
    uint8_t cond = kEndings.cond[node];
    // A longer ending that passes replaces a shorter one; one that fails changes nothing. In
    // "nationally" the endings y, ly, ally and ionally pass in turn and set `cut` to 1, 2, 4 and
    // 7, leaving "nat". "ationally" is not reached, as it would leave a single byte.
    if (cond && condition_holds(cond, word, n - k)) cut = k;
  }
  int len = n - cut;

  // `last` stays correct after undoubling, because the letter dropped equals the one before it.
  // "admitted" is cut to "admitt", shortened to "admit" and, through the rules for t, becomes
  // "admis".
  unsigned char last = word[len];
  // At least two bytes remain, so word[len - 1] is a letter of the stem and not the length byte.
  if (word[len - 1] == last && kUndoubled[last]) len--;

  rule_group group = kRuleGroups[last];
  for (int i = group.first; i < group.first + group.count; i++) {
    const recode_rule& r = Recode_Rules[i];
    if (!ends_with(word, len, r.old_end)) continue;
    int keep = len - static_cast<int>(r.old_end.size());
    // An excluded letter rules out this row only, and the search goes on: in "send" the s blocks
    // the first "end" rule, and the second gives "sens". With `keep` 0 there is no letter before
    // the ending, and word[0] is the length byte, so the test is skipped.
    if (keep > 0 && r.cond.find(static_cast<char>(word[keep])) != std::string_view::npos) continue;
    // The new end may be longer than the old one: "istr" becomes "ister", so a 255-byte stem would
    // reach 256.
    int grown = keep + static_cast<int>(r.new_end.size());
    if (grown > 255) break;  // the length byte could not hold it
    // The kept bytes fill word[1..keep], so the new end starts at index keep + 1.
    std::memcpy(word + 1 + keep, r.new_end.data(), r.new_end.size());
    len = grown;
    break;
  }

  word[0] = static_cast<unsigned char>(len);
  word[len + 1] = 0;
}

}  // namespace qv
