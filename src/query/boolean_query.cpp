#include "src/query/boolean_query.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace qv {

namespace {

enum class Token : uint8_t { end, term, open, close, op_and, op_or, op_not };

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) { advance(); }

  BooleanQuery run() {
    parse_or();
    if (token_ == Token::close) unexpected();
    return std::move(query_);
  }

 private:
  // Reads the token at or after pos_ into token_, start_ and word_.
  void advance() {
    while (pos_ < text_.size() && is_space(static_cast<unsigned char>(text_[pos_]))) pos_++;
    start_ = pos_;
    if (pos_ == text_.size()) {
      token_ = Token::end;
      return;
    }
    char c = text_[pos_];
    if (c == '(' || c == ')') {
      pos_++;
      token_ = c == '(' ? Token::open : Token::close;
      word_ = text_.substr(start_, 1);
      return;
    }
    if (c == '"') {
      // A phrase: one term, quotes kept, whatever it holds.
      const size_t close = text_.find('"', pos_ + 1);
      if (close == std::string_view::npos) fail(start_, "unclosed '\"'");
      pos_ = close + 1;
      token_ = Token::term;
      word_ = text_.substr(start_, pos_ - start_);
      return;
    }
    while (pos_ < text_.size()) {
      c = text_[pos_];
      if (c == '(' || c == ')' || c == '"' || is_space(static_cast<unsigned char>(c))) break;
      pos_++;
    }
    word_ = text_.substr(start_, pos_ - start_);
    if (word_ == "AND") token_ = Token::op_and;
    else if (word_ == "OR") token_ = Token::op_or;
    else if (word_ == "NOT") token_ = Token::op_not;
    else token_ = Token::term;
  }

  [[noreturn]] void fail(size_t at, const std::string& what) {
    throw BooleanQueryError(at, what);
  }
  [[noreturn]] void unexpected() { fail(start_, "unexpected '" + std::string(word_) + "'"); }

  void emit(BooleanOp op, uint32_t term = 0) { query_.steps.push_back({op, term}); }

  void parse_or() {
    parse_and();
    while (token_ == Token::op_or) {
      advance();
      parse_and();
      emit(BooleanOp::op_or);
    }
  }

  void parse_and() {
    parse_unary();
    for (;;) {
      if (token_ == Token::op_and) {
        advance();
      } else if (token_ != Token::op_not && token_ != Token::term && token_ != Token::open) {
        return;
      }
      // A binary NOT is left in place for parse_unary: a NOT b = a AND (NOT b).
      parse_unary();
      emit(BooleanOp::op_and);
    }
  }

  void parse_unary() {
    bool negate = false;
    while (token_ == Token::op_not) {
      negate = !negate;
      advance();
    }
    parse_primary();
    if (negate) emit(BooleanOp::op_not);
  }

  void parse_primary() {
    switch (token_) {
      case Token::term: {
        auto [it, added] = term_index_.try_emplace(std::string(word_), query_.terms.size());
        if (added) query_.terms.emplace_back(word_);
        emit(BooleanOp::term, static_cast<uint32_t>(it->second));
        advance();
        return;
      }
      case Token::open: {
        const size_t open = start_;
        if (++depth_ > BOOLEAN_MAX_DEPTH) fail(open, "parentheses nested too deeply");
        advance();
        parse_or();
        if (token_ != Token::close) fail(open, "unclosed '('");
        depth_--;
        advance();
        return;
      }
      case Token::end: fail(start_, "expected a term");
      default: unexpected();
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  Token token_ = Token::end;
  size_t start_ = 0;       // where token_ begins
  std::string_view word_;  // its bytes
  size_t depth_ = 0;
  BooleanQuery query_;
  std::unordered_map<std::string, size_t> term_index_;
};

// An operand: `docs`, or its complement over 1..N when `negated`. Keeping
// NOT symbolic lets "a NOT b" be a difference rather than an intersection
// with a list of nearly every document.
// An operand of a lone term may stay unfetched until the operator that
// takes it knows what it needs of it.
struct Operand {
  std::vector<uint32_t> docs;
  bool negated = false;
  int64_t term = -1;  // when not -1, docs are those of this term, not yet fetched
};

using Docs = std::vector<uint32_t>;

Docs intersect(const Docs& a, const Docs& b) {
  Docs out;
  out.reserve(std::min(a.size(), b.size()));
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

Docs unite(const Docs& a, const Docs& b) {
  Docs out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

Docs subtract(const Docs& a, const Docs& b) {
  Docs out;
  out.reserve(a.size());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

Operand combine_and(Operand& a, Operand& b) {
  if (!a.negated && !b.negated) return {intersect(a.docs, b.docs), false};
  if (!a.negated) return {subtract(a.docs, b.docs), false};
  if (!b.negated) return {subtract(b.docs, a.docs), false};
  return {unite(a.docs, b.docs), true};  // NOT a AND NOT b = NOT (a OR b)
}

Operand combine_or(Operand& a, Operand& b) {
  if (!a.negated && !b.negated) return {unite(a.docs, b.docs), false};
  if (a.negated && b.negated) return {intersect(a.docs, b.docs), true};
  if (a.negated) return {subtract(a.docs, b.docs), true};  // NOT a OR b = NOT (a - b)
  return {subtract(b.docs, a.docs), true};
}

}  // namespace

BooleanQuery parse_boolean_query(std::string_view text) { return Parser(text).run(); }

std::vector<uint32_t> evaluate_boolean_query(const BooleanQuery& query, uint32_t N,
                                             const BooleanPostingSource& source) {
  return evaluate_boolean_query(query, N, BooleanTermSource{source, nullptr, nullptr});
}

std::vector<uint32_t> evaluate_boolean_query(const BooleanQuery& query, uint32_t N,
                                             const BooleanTermSource& source) {
  const bool lazy = source.size && source.among;
  std::vector<Docs> term_docs(query.terms.size());
  std::vector<bool> fetched(query.terms.size(), false);
  std::vector<uint32_t> uses(query.terms.size(), 0);
  for (const BooleanStep& step : query.steps)
    if (step.op == BooleanOp::term) uses[step.term]++;
  // The documents of an unfetched term operand; the last use of a term
  // takes its list, earlier ones copy it.
  auto fetch = [&](Operand& operand) {
    if (operand.term < 0) return;
    const auto t = static_cast<size_t>(operand.term);
    if (!fetched[t]) {
      term_docs[t] = source.documents(query.terms[t]);
      fetched[t] = true;
    }
    if (--uses[t] == 0) operand.docs = std::move(term_docs[t]);
    else operand.docs = term_docs[t];
    operand.term = -1;
  };
  // An unfetched term kept to the documents of `other`.
  auto among = [&](Operand& operand, const Docs& other) {
    const auto t = static_cast<size_t>(operand.term);
    if (fetched[t]) {
      fetch(operand);
      operand.docs = intersect(operand.docs, other);
      return;
    }
    uses[t]--;
    operand.docs = source.among(query.terms[t], other);
    operand.term = -1;
  };
  std::vector<Operand> stack;
  for (const BooleanStep& step : query.steps) {
    switch (step.op) {
      case BooleanOp::term: {
        Operand operand;
        operand.term = step.term;
        if (!lazy) fetch(operand);
        stack.push_back(std::move(operand));
        break;
      }
      case BooleanOp::op_not: stack.back().negated = !stack.back().negated; break;
      case BooleanOp::op_and:
      case BooleanOp::op_or: {
        Operand b = std::move(stack.back());
        stack.pop_back();
        Operand& a = stack.back();
        if (step.op == BooleanOp::op_and && lazy && (a.term >= 0 || b.term >= 0) &&
            !(a.negated && b.negated)) {
          // The smaller side, fetched, bounds what the other is asked for:
          // a AND b, or a AND NOT b as a less what of a holds b.
          Operand* small = &a;
          Operand* large = &b;
          auto size = [&](const Operand& o) {
            return o.term >= 0 ? source.size(query.terms[static_cast<size_t>(o.term)])
                               : static_cast<uint64_t>(o.docs.size());
          };
          if (a.negated || (!b.negated && size(b) < size(a))) std::swap(small, large);
          fetch(*small);
          if (large->term >= 0) among(*large, small->docs);
        }
        fetch(a);
        fetch(b);
        a = step.op == BooleanOp::op_and ? combine_and(a, b) : combine_or(a, b);
        break;
      }
    }
  }
  if (stack.empty()) return {};
  Operand& result = stack.back();
  fetch(result);
  if (!result.negated) return std::move(result.docs);
  Docs complement;
  complement.reserve(N - std::min<size_t>(N, result.docs.size()));
  auto it = result.docs.begin();
  for (uint32_t d = 1; d <= N && d != 0; d++) {
    while (it != result.docs.end() && *it < d) ++it;
    if (it != result.docs.end() && *it == d) continue;
    complement.push_back(d);
  }
  return complement;
}

}  // namespace qv
