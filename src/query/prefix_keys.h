// Prefixes: "comput*" stands for every key of the collection that starts
// with "comput", found as a range of the sorted stem dictionary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/query/collection_index.h"

namespace qv {

// At most this many keys stand for one prefix.
inline constexpr size_t MAX_PREFIX_KEYS = 1000;
// A prefix, once folded, has at least this many characters.
inline constexpr size_t MIN_PREFIX_CHARACTERS = 2;

// The key prefix of `text` (the word before a '*'): folded as the
// collection folds its words, but not stemmed, as the bytes a key starts
// with (not a str255). Throws QueryError (src/query/query_terms.h), naming
// the prefix, when it is not one word or is shorter than
// MIN_PREFIX_CHARACTERS characters.
std::string folded_prefix(const CollectionIndex& index, std::string_view text);

// The dictionary entries of the keys starting with the folded prefix of
// `text`, in the dictionary's order; none when no key does. Throws
// QueryError naming the prefix when it is too short or stands for more
// than MAX_PREFIX_KEYS keys.
std::vector<blocked_stem> prefix_stems(CollectionIndex& index, std::string_view text);

// The same with each key's bytes (not a str255) beside its entry.
std::vector<std::pair<std::string, blocked_stem>> prefix_keys(CollectionIndex& index,
                                                              std::string_view text);

}  // namespace qv
