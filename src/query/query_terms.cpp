/*
 * Splits a query into phrases, prefixes and words in one scan from left to right. A quote takes
 * the text up to the next quote; a bare piece runs to a blank or quote and is then classed by its
 * ending. A single boolean term is classed by the same rule, at position 0.
 */
#include "src/query/query_terms.h"

namespace qv {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A piece outside quotes: a prefix when it ends in '*' with something
// before it that is not a '*' itself, words otherwise.
QueryTerm bare_piece(std::string_view piece, size_t position) {
  // "comput*" gives the prefix "comput", while "*" and "a**" stay words with their stars kept.
  if (piece.size() >= 2 && piece.back() == '*' && piece[piece.size() - 2] != '*')
    return {QueryTermKind::prefix, std::string(piece.substr(0, piece.size() - 1)), position};
  return {QueryTermKind::words, std::string(piece), position};
}

}  // namespace

std::vector<QueryTerm> parse_query_terms(std::string_view text) {
  std::vector<QueryTerm> terms;
  size_t i = 0;
  while (i < text.size()) {
    if (is_blank(text[i])) {
      i++;
      continue;
    }
    const size_t start = i;
    if (text[i] == '"') {
      const size_t close = text.find('"', i + 1);
      const size_t end = close == std::string_view::npos ? text.size() : close;
      terms.push_back({QueryTermKind::phrase, std::string(text.substr(i + 1, end - i - 1)), start});
      i = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    while (i < text.size() && !is_blank(text[i]) && text[i] != '"') i++;
    terms.push_back(bare_piece(text.substr(start, i - start), start));
  }
  return terms;
}

QueryTerm boolean_term_piece(std::string_view term) {
  if (!term.empty() && term.front() == '"') {
    std::string_view inner = term.substr(1);
    // The emptiness test matters for a term that is a lone quote, where back() would have no
    // character to read.
    if (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
    return {QueryTermKind::phrase, std::string(inner), 0};
  }
  return bare_piece(term, 0);
}

}  // namespace qv
