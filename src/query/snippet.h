// Snippets: the piece of a document around the words of a query, with
// those words marked.
//
// A document's words are found as the inversion found them (the
// collection's word rule, character table and stemming), with their byte
// offsets, so the marks go around the document's own bytes. A word matches
// when its stem is one of the query's keys: the stems of its word pieces
// and of the words of its phrases; or when its folded form (folded as the
// collection folds, not stemmed) starts with the folded prefix of one of
// its prefix pieces. Each distinct stem is a key, and so is each prefix.
// An occurrence of a phrase (its words next to each other as index words,
// in order) is marked as one.
//
// The window is the run of matched words, spanning at most `width`
// characters (bytes in a Latin-1 collection, code points in a UTF-8 one),
// that holds the most distinct keys, then the most matched words, then
// starts earliest. The piece shown is that run widened with the text on
// either side, up to `width` characters in all: it starts at a word (or the
// document's start) and ends after a word or inside the non-word text
// after one (on a character boundary), so it never cuts a word, and it is
// trimmed of blanks at both ends. A document without a matched word (or
// whose every matched word is wider than `width`) shows its start, cut in
// the same way; a first word wider than `width` then leaves it empty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/query/collection_index.h"

namespace qv {

// A byte range [begin, end) of the document.
struct SnippetRange {
  size_t begin, end;
};

// The piece of a document that a snippet shows and the words marked in it,
// in order, all as byte ranges of the document.
struct SnippetWindow {
  SnippetRange shown{0, 0};
  std::vector<SnippetRange> marked;
};

// The window of `document` (the bytes of one of the collection's documents)
// for `query`, at most `width` (at least 1) characters. Throws QueryError
// (src/query/query_terms.h) when a prefix of the query cannot be read
// (too short, not one word). `window` is overwritten, its vector reused.
void find_snippet(const CollectionIndex& index, std::string_view document, std::string_view query,
                  size_t width, SnippetWindow* window);

// The text of that window, each marked word between `before` and `after`.
std::string snippet(const CollectionIndex& index, std::string_view document, std::string_view query,
                    size_t width, std::string_view before, std::string_view after);

}  // namespace qv
