// Boolean queries: "cat AND (dog OR mouse) NOT bird".
//
// The language, over bytes:
//
//   query    := or_expr
//   or_expr  := and_expr { "OR" and_expr }
//   and_expr := unary { ["AND"] unary | "NOT" unary }     a NOT b = a AND NOT b
//   unary    := { "NOT" } primary                         NOT alone: complement
//   primary  := term | "(" or_expr ")"
//
// Tokens are separated by white space; "(" and ")" stand alone wherever
// they are. A double-quoted run ("new york") is one term, quotes kept,
// whatever it holds: blanks, parentheses and AND, OR or NOT are its words;
// a quote begins such a run wherever it is, and one never closed is an
// error. Every other run of bytes is a term, unless it is exactly AND, OR
// or NOT (operators are upper case only: "and" is a term). Adjacent
// operands are joined by AND. Precedence: NOT, then AND, then OR.
//
// Parsing knows nothing of collections: what a term means (a phrase, a
// prefix as in "comput*", words: boolean_term_piece of
// src/query/query_terms.h) is for the posting source given to
// evaluate_boolean_query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A malformed query: `position` is the 0-based byte offset of the fault,
// `reason` what is wrong there ("unexpected ')'"), and `message` both
// ("unexpected ')' at position 7").
class BooleanQueryError : public std::exception {
 public:
  BooleanQueryError(size_t position, std::string reason)
      : position(position),
        reason(std::move(reason)),
        message(this->reason + " at position " + std::to_string(position)) {}
  const char* what() const noexcept override { return message.c_str(); }
  size_t position;
  std::string reason;
  std::string message;
};

enum class BooleanOp : uint8_t {
  term,  // push the documents of terms[term]
  op_and,
  op_or,
  op_not,
};

struct BooleanStep {
  BooleanOp op;
  uint32_t term;  // for BooleanOp::term
};

// A parsed query in postfix order, with each distinct term once.
struct BooleanQuery {
  std::vector<BooleanStep> steps;
  std::vector<std::string> terms;
};

// Parentheses nest at most this deep.
inline constexpr size_t BOOLEAN_MAX_DEPTH = 256;

// Throws BooleanQueryError for a malformed query (an empty one included).
BooleanQuery parse_boolean_query(std::string_view text);

// The documents of a term, ascending and without repeats.
using BooleanPostingSource = std::function<std::vector<uint32_t>(const std::string& term)>;

// The documents, ascending, that satisfy `query` in a collection of
// documents 1..N; each term's documents are asked for once.
std::vector<uint32_t> evaluate_boolean_query(const BooleanQuery& query, uint32_t N,
                                             const BooleanPostingSource& source);

// A source that can also tell how many documents a term has at most, and
// find which of some documents (ascending) hold a term without listing all
// of its own: a term ANDed with a smaller operand is then only asked about
// that operand's documents.
struct BooleanTermSource {
  BooleanPostingSource documents;
  std::function<uint64_t(const std::string& term)> size;
  std::function<std::vector<uint32_t>(const std::string& term, const std::vector<uint32_t>& among)> among;
};

// As above; the same documents.
std::vector<uint32_t> evaluate_boolean_query(const BooleanQuery& query, uint32_t N,
                                             const BooleanTermSource& source);

}  // namespace qv
