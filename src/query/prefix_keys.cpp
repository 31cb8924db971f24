/*
 * Turns the text before a '*' into the dictionary keys that start with it. The text is folded to a
 * single key prefix, a walk of the dictionary begins there, and matching keys go to a callback
 * until the first that does not match. Both public lookups share this walk and differ only in what
 * they collect.
 */
#include "src/query/prefix_keys.h"

#include <cstring>

#include "lib/local_strings.h"
#include "src/collection/stemmer.h"
#include "src/collection/word_rule.h"
#include "src/query/query_terms.h"

namespace qv {

namespace {

std::string shown(std::string_view text) { return "prefix '" + std::string(text) + "*'"; }

// Calls fn(key, entry) for each key starting with the folded prefix of
// `text`, in the dictionary's order; `key` is a str255 valid during the call.
template <typename Fn>
void for_each_prefix_key(CollectionIndex& index, std::string_view text, Fn&& fn) {
  const std::string prefix = folded_prefix(index, text);
  // Room for a length byte and 255 more; the prefix fits, as it was copied out of a str255 key.
  unsigned char from[256];
  str255_set(from, prefix);
  BlockedDict::Walk walk(index.dictionary(), from);
  const unsigned char* key;
  blocked_stem entry;
  size_t keys = 0;
  while (walk.next(&key, &entry)) {
    // The keys are sorted, so the first one without the prefix ends the range. The length is
    // tested first, so a key shorter than the prefix is never compared past its end.
    if (key[0] < prefix.size() || std::memcmp(key + 1, prefix.data(), prefix.size()) != 0) return;
    // Key 1000 is still passed on; key 1001 throws, and the callers' partial results are lost with
    // it.
    if (++keys > MAX_PREFIX_KEYS)
      throw QueryError(shown(text) + " stands for more than " + std::to_string(MAX_PREFIX_KEYS) + " keys");
    fn(key, entry);
  }
}

}  // namespace

std::string folded_prefix(const CollectionIndex& index, std::string_view text) {
  // Folded as the collection's words are, but never stemmed: a prefix of a
  // word is not a prefix of its stem.
  const int method = index.stem_method() & ~STEM_SUFFIX_STRIP;
  std::string folded;
  size_t words = 0;
  with_word_rule(index.word_rule(), index.chartab(), [&](const auto& rule) {
    unsigned char key[STEM_BUFFER_SIZE];
    rule.for_each_word(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       [&](const unsigned char* word, unsigned n, const unsigned char*) {
                         if (!rule.key(word, n, method, key)) return;
                         // Later words are only counted, so two words leave the count at 2 and are
                         // refused below, as is text with none.
                         if (words++ == 0) folded.assign(reinterpret_cast<const char*>(key + 1), key[0]);
                       });
  });
  if (words != 1) throw QueryError(shown(text) + " is not one word");
  size_t characters = folded.size();
  if (index.word_rule() != WordRule::latin1) {
    characters = 0;
    // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter is one character.
    for (unsigned char c : folded) characters += (c & 0xC0) != 0x80;
  }
  if (characters < MIN_PREFIX_CHARACTERS)
    throw QueryError(shown(text) + " is too short: at least " + std::to_string(MIN_PREFIX_CHARACTERS) +
                     " characters");
  return folded;
}

std::vector<blocked_stem> prefix_stems(CollectionIndex& index, std::string_view text) {
  std::vector<blocked_stem> stems;
  for_each_prefix_key(index, text, [&](const unsigned char*, const blocked_stem& entry) {
    stems.push_back(entry);
  });
  return stems;
}

std::vector<std::pair<std::string, blocked_stem>> prefix_keys(CollectionIndex& index,
                                                              std::string_view text) {
  std::vector<std::pair<std::string, blocked_stem>> keys;
  for_each_prefix_key(index, text, [&](const unsigned char* key, const blocked_stem& entry) {
    keys.emplace_back(std::string(str255_view(key)), entry);
  });
  return keys;
}

}  // namespace qv
