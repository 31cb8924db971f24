// The Lovins suffix stripper.
//
// `stem` removes the longest ending of a fixed list whose context condition
// holds on the stem that would remain, drops a doubled final consonant and
// applies the first matching spelling-change rule to the stem's end. Stored
// stem dictionaries hold its results, so every entry of the two tables below
// (their irregular rows included) is part of the collection format.
//
// It works on lower-case ASCII letters: any other byte matches no ending and
// no rule. The caller folds case first when it wants to.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// Context conditions on the stem left by an ending (kCondNone: always passes).
// They test the stem's length n and its last letters ... z y x.
enum ending_condition : uint8_t {
  kCondNone = 1,
  kCondB, kCondC, kCondD, kCondE, kCondF, kCondG, kCondH, kCondI, kCondJ, kCondK,
  kCondL, kCondM, kCondN, kCondO, kCondP, kCondQ, kCondR, kCondS, kCondT, kCondU,
  kCondV, kCondW, kCondX, kCondY, kCondZ, kCondAA, kCondBB, kCondCC
};

struct ending_entry {
  std::string_view ending;
  uint8_t cond;
};

// A spelling change of the stem's end. `cond` lists the letters that may not
// stand just before `old_end` (empty: no restriction); a rule whose `old_end`
// begins the stem always passes.
struct recode_rule {
  std::string_view old_end;
  std::string_view new_end;
  std::string_view cond;
};

inline constexpr int NUM_ENDINGS = 294;
inline constexpr int NUM_RECODE_RULES = 34;
inline constexpr int MAX_ENDING_LEN = 11;

// Ordered by first letter, then length, then text.
extern const ending_entry Ending_List[NUM_ENDINGS];
// Grouped by the last letter of `old_end`; within a group the first rule
// that fits is the one applied.
extern const recode_rule Recode_Rules[NUM_RECODE_RULES];

// Whether the stem w[1..n] (n >= 2) passes condition `cond`.
bool ending_condition_holds(uint8_t cond, const unsigned char* w, int n);

// Stems the str255 `word` in place and updates its length byte. Words under
// three bytes are left alone. The buffer needs room for two bytes after the
// word: a zero byte is written after the stem, and a rule may lengthen the
// stem by one byte. A 255-byte stem that a rule would lengthen to 256 bytes
// is left as it stood before the spelling change.
void stem(unsigned char* word);

}  // namespace qv
