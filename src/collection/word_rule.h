// Which word rule a collection is built and read with, and the calls that
// every pass and query makes through it.
//
// A collection has one word rule, for all its life:
//   latin1       bytes are characters and the character table says which
//                may stand in words (src/words.h);
//   utf8_words   UTF-8 text cut into words by the word boundaries of
//                Unicode (src/words_utf8.h);
//   utf8_labels  UTF-8 labels of a class index (src/words_utf8.h).
// A build installs its rule process-wide, as it installs its character
// table, and the passes read it; a reader of a collection uses the rule the
// collection names in its ".wordrule" file (a Latin-1 collection has none).
//
// with_word_rule(rule, table, fn) calls fn with the rule's object, so that
// the choice is made once per document and the loops inside are the rule's
// own. Each rule object offers:
//   for_each_token(doc, len, fn)     fn(token_class, text, len, last) for the
//                                    alternating words and non-words of the
//                                    text passes, in place;
//   first_token_class(doc, len)      the class of the first of them;
//   for_each_word(doc, len, fn)      fn(text, len, last) for the words of
//                                    the inversion passes, unnormalised;
//   key(text, len, method, out)      a word's stem into the str255 `out`
//                                    (STEM_BUFFER_SIZE bytes), false when
//                                    the word gives none;
//   in_place_key(text, len, method, last)
//                                    whether that stem is the word's own
//                                    bytes, perhaps with "A" to "Z" folded
//                                    (`last`: the last byte it may read);
//   token_byte(token_class, c)       whether a token of the class may hold
//                                    byte c (the novel-word spelling codes
//                                    leave room for every such byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/collection/collection_files.h"
#include "src/collection/words.h"
#include "src/collection/words_utf8.h"

namespace qv {

enum class WordRule : uint8_t { latin1, utf8_words, utf8_labels };

// The rule of the current build; latin1 until a build installs another.
void setWordRule(WordRule rule);
WordRule getWordRule();

template <typename Fn>
inline decltype(auto) with_word_rule(WordRule rule, const unsigned char* table, Fn&& fn) {
  switch (rule) {
    case WordRule::utf8_words: {
      unicode::KeyFolder folder;
      return fn(Utf8WordRule{{&folder}});
    }
    case WordRule::utf8_labels: {
      unicode::KeyFolder folder;
      return fn(Utf8LabelRule{&folder, table});
    }
    case WordRule::latin1:
      break;
  }
  return fn(Latin1Rule{table});
}

// The same with the current build's rule and character table.
template <typename Fn>
inline decltype(auto) with_word_rule(Fn&& fn) {
  return with_word_rule(getWordRule(), allowedchars, static_cast<Fn&&>(fn));
}

// ---- the build's rule, one document at a time ------------------------------------

// Calls fn(token_class, text, len, last) for each token of the `len` bytes
// at `doc`, in order: `text` points at the token's `len` bytes in the
// document and `last` at the document's last byte. An empty document has
// no tokens.
template <typename Fn>
inline void for_each_token_in_place(const unsigned char* doc, size_t len, Fn&& fn) {
  with_word_rule([&](const auto& rule) { rule.for_each_token(doc, len, fn); });
}

inline int first_token_class(const unsigned char* doc, size_t len) {
  return with_word_rule([&](const auto& rule) { return rule.first_token_class(doc, len); });
}

// Calls fn(token_class, token) for each token, `token` a str255 valid
// until the next call.
template <typename Fn>
inline void split_document(const unsigned char* doc, size_t len, Fn&& fn) {
  for_each_token_in_place(doc, len, [&](int token_class, const unsigned char* text, unsigned n,
                                        const unsigned char*) {
    unsigned char token[WORD_BUFFER_SIZE];
    token[0] = static_cast<unsigned char>(n);
    std::memcpy(token + 1, text, n);
    fn(token_class, static_cast<const unsigned char*>(token));
  });
}

// Calls fn(stem) for each word of the `len` bytes at `doc` that gives a
// stem under the stemming `method`; `stem` is a str255 in a buffer of
// STEM_BUFFER_SIZE bytes, valid until the next call (fn may change it).
template <typename Fn>
inline void for_each_stem_word(WordRule rule, const unsigned char* table, const unsigned char* doc,
                               size_t len, int method, Fn&& fn) {
  with_word_rule(rule, table, [&](const auto& r) {
    unsigned char stem[STEM_BUFFER_SIZE];
    r.for_each_word(doc, len, [&](const unsigned char* text, unsigned n, const unsigned char*) {
      if (r.key(text, n, method, stem)) fn(stem);
    });
  });
}
template <typename Fn>
inline void for_each_stem_word(const unsigned char* doc, size_t len, int method, Fn&& fn) {
  for_each_stem_word(getWordRule(), allowedchars, doc, len, method, static_cast<Fn&&>(fn));
}

// Whether a token of `token_class` may hold byte `c` under the build's rule.
inline bool token_byte(int token_class, unsigned char c) {
  return with_word_rule([&](const auto& rule) { return rule.token_byte(token_class, c); });
}

// ---- the rule a collection names -----------------------------------------------


// The text of a ".wordrule" file: the rule and the Unicode version, as in
// "utf-8 words 15.0.0\n". The Latin-1 rule has no file ("").
std::string word_rule_text(WordRule rule);

// The rule that the text of a ".wordrule" file names; false when it names
// a rule or a Unicode version this library does not know.
bool parse_word_rule(std::string_view text, WordRule* rule);

// The bytes of a collection's character table, its ".chartab".
inline constexpr size_t CHARTAB_BYTES = 256;

// Reads the ".chartab" file at `path` into `table` (CHARTAB_BYTES); fatal,
// naming the file, when it cannot be read or holds another number of bytes.
void read_character_table(const std::string& path, unsigned char* table);

// The rule that the ".wordrule" file at `path` names; the Latin-1 rule when
// there is no such file. Fatal, naming the file, when it names a rule or a
// Unicode version this library does not know.
WordRule read_word_rule(const std::string& path);

}  // namespace qv
