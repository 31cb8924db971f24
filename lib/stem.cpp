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

constexpr ending_entry Ending_List[NUM_ENDINGS] = {
    // '
    {"'s", kNone},
    // a
    {"a", kNone}, {"ae", kNone}, {"al", kBB}, {"ar", kX}, {"as", kB},
    {"acy", kNone}, {"age", kB}, {"aic", kNone}, {"als", kBB}, {"ant", kB},
    {"ars", kO}, {"ary", kF}, {"ata", kNone}, {"ate", kNone}, {"able", kNone},
    {"ably", kNone}, {"ages", kB}, {"ally", kB}, {"ance", kB}, {"ancy", kB},
    {"ants", kB}, {"aric", kNone}, {"arly", kK}, {"ated", kI}, {"ates", kNone},
    {"atic", kB}, {"ator", kNone}, {"acies", kNone}, {"acity", kNone},
    {"aging", kB}, {"aical", kNone}, {"alism", kB}, {"alist", kNone},
    {"ality", kNone}, {"alize", kNone}, {"allic", kBB}, {"anced", kB},
    {"ances", kB}, {"antic", kC}, {"arial", kNone}, {"aries", kNone},
    {"arily", kNone}, {"arity", kB}, {"arize", kNone}, {"aroid", kNone},
    {"ately", kNone}, {"ating", kI}, {"ation", kB}, {"ative", kNone},
    {"ators", kNone}, {"atory", kNone}, {"ature", kE}, {"aceous", kNone},
    {"acious", kB}, {"action", kG}, {"alness", kNone}, {"ancial", kNone},
    {"ancies", kNone}, {"ancing", kB}, {"ariser", kNone}, {"arized", kNone},
    {"arizer", kNone}, {"atable", kNone}, {"ations", kB}, {"atives", kNone},
    {"ability", kNone}, {"aically", kNone}, {"alistic", kB},
    {"alities", kNone}, {"ariness", kE}, {"aristic", kNone},
    {"arizing", kNone}, {"ateness", kNone}, {"atingly", kNone},
    {"ational", kB}, {"atively", kNone}, {"ativism", kNone},
    {"ableness", kNone}, {"arizable", kNone}, {"allically", kC},
    {"antaneous", kNone}, {"antiality", kNone}, {"arisation", kNone},
    {"arization", kNone}, {"ationally", kB}, {"ativeness", kNone},
    {"antialness", kNone}, {"arisations", kNone}, {"arizations", kNone},
    {"alistically", kB}, {"arizability", kNone},
    // e
    {"e", kNone}, {"ed", kE}, {"en", kF}, {"es", kE}, {"eal", kY}, {"ear", kY},
    {"ely", kE}, {"ene", kE}, {"ent", kC}, {"ery", kE}, {"ese", kNone},
    {"ealy", kY}, {"edly", kE}, {"eful", kNone}, {"eity", kNone},
    {"ence", kNone}, {"ency", kNone}, {"ened", kE}, {"enly", kE},
    {"eous", kNone}, {"early", kY}, {"ehood", kNone}, {"eless", kNone},
    {"elity", kNone}, {"ement", kNone}, {"enced", kNone}, {"ences", kNone},
    {"eness", kE}, {"ening", kE}, {"ental", kNone}, {"ented", kC},
    {"ently", kNone}, {"eature", kZ}, {"efully", kNone}, {"encies", kNone},
    {"encing", kNone}, {"ential", kNone}, {"enting", kC}, {"entist", kNone},
    {"eously", kNone}, {"elihood", kE}, {"encible", kNone}, {"entally", kNone},
    {"entials", kNone}, {"entiate", kNone}, {"entness", kNone},
    {"entation", kNone}, {"entially", kNone}, {"eousness", kNone},
    {"eableness", kE}, {"entations", kNone}, {"entiality", kNone},
    {"entialize", kNone}, {"entiation", kNone}, {"entialness", kNone},
    // f
    {"ful", kNone}, {"fully", kNone}, {"fulness", kNone},
    // h
    {"hood", kNone},
    // i
    {"i", kNone}, {"ia", kNone}, {"ic", kNone}, {"is", kNone}, {"ial", kNone},
    {"ian", kNone}, {"ics", kNone}, {"ide", kL}, {"ied", kNone},
    {"ier", kNone}, {"ies", kP}, {"ily", kNone}, {"ine", kM}, {"ing", kN},
    {"ion", kQ}, {"ish", kC}, {"ism", kB}, {"ist", kNone}, {"ite", kAA},
    {"ity", kNone}, {"ium", kNone}, {"ive", kNone}, {"ize", kF},
    {"ials", kNone}, {"ians", kNone}, {"ible", kNone}, {"ibly", kNone},
    {"ical", kNone}, {"ides", kL}, {"iers", kNone}, {"iful", kNone},
    {"ines", kM}, {"ings", kN}, {"ions", kB}, {"ious", kNone}, {"isms", kB},
    {"ists", kNone}, {"itic", kH}, {"ized", kF}, {"izer", kF},
    {"ially", kNone}, {"icant", kNone}, {"ician", kNone}, {"icide", kNone},
    {"icism", kNone}, {"icist", kNone}, {"icity", kNone}, {"idine", kI},
    {"iedly", kNone}, {"ihood", kNone}, {"inate", kNone}, {"iness", kNone},
    {"ingly", kB}, {"inism", kJ}, {"inity", kCC}, {"ional", kNone},
    {"ioned", kNone}, {"ished", kNone}, {"istic", kNone}, {"ities", kNone},
    {"itous", kNone}, {"ively", kNone}, {"ivity", kNone}, {"izers", kF},
    {"izing", kF}, {"ialist", kNone}, {"iality", kNone}, {"ialize", kNone},
    {"ically", kNone}, {"icance", kNone}, {"icians", kNone}, {"icists", kNone},
    {"ifully", kNone}, {"ionals", kNone}, {"ionate", kD}, {"ioning", kNone},
    {"ionist", kNone}, {"iously", kNone}, {"istics", kNone}, {"izable", kE},
    {"ibility", kNone}, {"icalism", kNone}, {"icalist", kNone},
    {"icality", kNone}, {"icalize", kNone}, {"ication", kG},
    {"icianry", kNone}, {"ination", kNone}, {"ingness", kNone},
    {"ionally", kNone}, {"isation", kNone}, {"ishness", kNone},
    {"istical", kNone}, {"iteness", kNone}, {"iveness", kNone},
    {"ivistic", kNone}, {"ivities", kNone}, {"ization", kF},
    {"izement", kNone}, {"ibleness", kNone}, {"icalness", kNone},
    {"ionalism", kNone}, {"ionality", kNone}, {"ionalize", kNone},
    {"iousness", kNone}, {"izations", kNone}, {"ionalness", kNone},
    {"istically", kNone}, {"itousness", kNone}, {"izability", kNone},
    {"izational", kNone}, {"izationally", kB},
    // l
    {"ly", kB}, {"less", kNone}, {"lily", kNone}, {"lessly", kNone},
    {"lessness", kNone},
    // n
    {"ness", kNone}, {"nesses", kNone},
    // o
    {"o", kNone}, {"on", kS}, {"or", kT}, {"oid", kNone}, {"one", kR},
    {"ous", kNone}, {"ogen", kNone}, {"oidal", kNone}, {"oides", kNone},
    {"otide", kNone}, {"ously", kNone}, {"oidism", kNone}, {"oidally", kNone},
    {"ousness", kNone},
    // s
    {"s", kW}, {"s'", kNone},
    // u
    {"um", kU}, {"us", kV},
    // w
    {"ward", kNone}, {"wise", kNone},
    // y
    {"y", kB}, {"yl", kR}, {"ying", kB}, {"yish", kNone}
};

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
      if (!col[c]) col[c] = next++;
    }
  return col;
}
constexpr std::array<uint8_t, 256> kLetterColumn = make_letter_columns();

constexpr int count_columns() {
  int n = 0;
  for (uint8_t c : kLetterColumn) n = c > n ? c : n;
  return n + 1;
}
constexpr int kColumns = count_columns();

template <int Nodes>
struct ending_trie {
  // child[node][column]; node 0 is the root and also means "no such node",
  // since no edge leads back to the root. Column 0 is always 0.
  uint16_t child[Nodes][kColumns];
  uint8_t cond[Nodes];  // 0 where no ending ends
  int used;
};

template <int Nodes>
constexpr ending_trie<Nodes> build_trie() {
  ending_trie<Nodes> t{};
  t.used = 1;
  for (const auto& e : Ending_List) {
    int node = 0;
    for (size_t i = e.ending.size(); i-- > 0;) {
      int col = kLetterColumn[static_cast<unsigned char>(e.ending[i])];
      if (!t.child[node][col]) t.child[node][col] = static_cast<uint16_t>(t.used++);
      node = t.child[node][col];
    }
    t.cond[node] = e.cond;
  }
  return t;
}

constexpr int kTrieNodes = build_trie<NUM_ENDINGS * MAX_ENDING_LEN + 1>().used;
constexpr ending_trie<kTrieNodes> kEndings = build_trie<kTrieNodes>();

constexpr std::array<bool, 256> make_undoubled() {
  std::array<bool, 256> t{};
  for (char c : std::string_view("bdglmnprst")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kUndoubled = make_undoubled();

// First rule and number of rules of each last letter.
struct rule_group {
  uint8_t first;
  uint8_t count;
};
constexpr std::array<rule_group, 256> make_rule_groups() {
  std::array<rule_group, 256> g{};
  for (int i = 0; i < NUM_RECODE_RULES; i++) {
    auto last = static_cast<unsigned char>(Recode_Rules[i].old_end.back());
    if (!g[last].count) g[last].first = static_cast<uint8_t>(i);
    g[last].count++;
  }
  return g;
}
constexpr std::array<rule_group, 256> kRuleGroups = make_rule_groups();

constexpr bool groups_contiguous() {
  for (int c = 0; c < 256; c++)
    for (int i = 0; i < kRuleGroups[c].count; i++)
      if (static_cast<unsigned char>(Recode_Rules[kRuleGroups[c].first + i].old_end.back()) != c)
        return false;
  return true;
}
static_assert(groups_contiguous(), "recoding rules not grouped by last letter");

inline bool ends_with(const unsigned char* w, int n, std::string_view end) {
  int k = static_cast<int>(end.size());
  return n >= k && std::memcmp(w + 1 + n - k, end.data(), k) == 0;
}

}  // namespace

bool ending_condition_holds(uint8_t cond, const unsigned char* w, int n) {
  unsigned char x = w[n], y = w[n - 1], z = n >= 3 ? w[n - 2] : 0;
  switch (cond) {
    case kNone: return true;
    case kB: return n >= 3;
    case kC: return n >= 4;
    case kD: return n >= 5;
    case kE: return x != 'e';
    case kF: return n >= 3 && x != 'e';
    case kG: return n >= 3 && x == 'f';
    case kH: return x == 't' || (x == 'l' && y == 'l');
    case kI: return x != 'o' && x != 'e';
    case kJ: return x != 'a' && x != 'e';
    case kK: return n >= 3 && (x == 'l' || x == 'i' || (x == 'e' && z == 'u'));
    case kL: return x == 's' ? y == 'o' : x != 'u' && x != 'x';
    case kM: return x != 'a' && x != 'c' && x != 'e' && x != 'm';
    case kN: return n >= 3 && (z != 's' || n >= 4);
    case kO: return x == 'l' || x == 'i';
    case kP: return x != 'c';
    case kQ: return n >= 3 && x != 'l' && x != 'n';
    case kR: return x == 'n' || x == 'r';
    case kS: return x == 't' ? y != 't' : x == 'r' && y == 'd';
    case kT: return x == 't' ? y != 'o' : x == 's';
    case kU: return x == 'l' || x == 'm' || x == 'n' || x == 'r';
    case kV: return x == 'c';
    case kW: return x != 's' && x != 'u';
    case kX: return x == 'l' || x == 'i' || (x == 'e' && n >= 3 && z == 'u');
    case kY: return x == 'n' && y == 'i';
    case kZ: return x != 'f';
    case kAA:
      return x == 'd' || x == 'f' || x == 'l' || x == 't' ||
             (x == 'h' && (y == 't' || y == 'p')) ||
             (x == 'r' && (y == 'o' || y == 'e')) || (x == 's' && y == 'e');
    case kBB:
      if (n < 3) return false;
      if (n == 3) return std::memcmp(w + 1, "met", 3) != 0;
      return std::memcmp(w + n - 3, "ryst", 4) != 0;
    case kCC: return x == 'l';
  }
  return false;
}

void stem(unsigned char* word) {
  int n = word[0];
  if (n < 3) return;
  word[n + 1] = 0;

  // At least two bytes always remain.
  int longest = n - 2 < MAX_ENDING_LEN ? n - 2 : MAX_ENDING_LEN;
  int node = 0, cut = 0;
  for (int k = 1; k <= longest; k++) {
    node = kEndings.child[node][kLetterColumn[word[n + 1 - k]]];
    if (!node) break;
    uint8_t cond = kEndings.cond[node];
    if (cond && ending_condition_holds(cond, word, n - k)) cut = k;
  }
  int len = n - cut;

  unsigned char last = word[len];
  if (word[len - 1] == last && kUndoubled[last]) len--;

  rule_group group = kRuleGroups[last];
  for (int i = group.first; i < group.first + group.count; i++) {
    const recode_rule& r = Recode_Rules[i];
    if (!ends_with(word, len, r.old_end)) continue;
    int keep = len - static_cast<int>(r.old_end.size());
    if (keep > 0 && r.cond.find(static_cast<char>(word[keep])) != std::string_view::npos) continue;
    int grown = keep + static_cast<int>(r.new_end.size());
    if (grown > 255) break;  // the length byte could not hold it
    std::memcpy(word + 1 + keep, r.new_end.data(), r.new_end.size());
    len = grown;
    break;
  }

  word[0] = static_cast<unsigned char>(len);
  word[len + 1] = 0;
}

}  // namespace qv
