// Stemming methods: the normalisation the inversion passes apply to words.
//
// A method is two bits: 1 folds "A" to "Z" to small letters (every other
// byte, the accented capitals 0xC0 to 0xDE among them, is left alone) and 2
// strips suffixes with the Lovins stemmer, after the folding when both are
// set. So 0 leaves words as they are and 3 folds and strips.
#pragma once

namespace qv {

inline constexpr int STEM_CASE_FOLD = 1;
inline constexpr int STEM_SUFFIX_STRIP = 2;

// Applies `method` to the str255 `word` in place. Suffix stripping may
// shorten the word or lengthen it by one byte, so the buffer needs room for
// two bytes after the word. Always returns 0.
int stemmer(int method, unsigned char* word);

}  // namespace qv
