/*
 * Normalises one length-prefixed word in place, folding before stripping.
 */
#include "src/collection/stemmer.h"

#include "lib/stem.h"

namespace qv {

int stemmer(int method, unsigned char* word) {
  if (method & STEM_CASE_FOLD) {
    unsigned char* end = word + 1 + word[0];
    // The subtraction wraps for bytes below 'A', so one comparison checks both ends: '@' becomes
    // 4294967295.
    for (unsigned char* p = word + 1; p < end; p++)
      if (static_cast<unsigned>(*p - 'A') < 26u) *p = static_cast<unsigned char>(*p + ('a' - 'A'));
  }
  if (method & STEM_SUFFIX_STRIP) stem(word);
  return 0;
}

}  // namespace qv
