// The boolean query parser over arbitrary text. A query that parses must be
// a well-formed postfix program over distinct terms of the text (a quoted
// phrase one term, quotes kept); its result
// must match a plain evaluation of that program over bit sets; and the
// program written back as a fully bracketed query must parse to the same
// result. A refused query names a position inside the text.
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/query/boolean_query.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kDocs = 64;
using Docs = std::bitset<kDocs + 1>;  // bit d for document d; bit 0 unused

// A term's documents: a fixed pseudo-random set drawn from its text.
Docs docs_of(const std::string& term) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : term) h = (h ^ c) * 1099511628211ull;
  Docs d;
  for (uint32_t doc = 1; doc <= kDocs; doc++) {
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    if (h >> 62) d.set(doc);
  }
  return d;
}

Docs all_docs() {
  Docs d;
  for (uint32_t doc = 1; doc <= kDocs; doc++) d.set(doc);
  return d;
}

// Evaluates the program on bit sets, checking its shape; also writes it
// back as a fully bracketed query.
Docs evaluate(const qv::BooleanQuery& q, std::string* text, size_t* depth) {
  std::vector<Docs> stack;
  std::vector<std::string> texts;
  std::vector<size_t> depths;
  for (const qv::BooleanStep& s : q.steps) {
    if (s.op == qv::BooleanOp::term) {
      if (s.term >= q.terms.size()) std::abort();
      stack.push_back(docs_of(q.terms[s.term]));
      texts.push_back(q.terms[s.term]);
      depths.push_back(0);
      continue;
    }
    if (s.op == qv::BooleanOp::op_not) {
      if (stack.empty()) std::abort();
      stack.back() = all_docs() & ~stack.back();
      texts.back() = "(NOT " + texts.back() + ")";
      depths.back()++;
      continue;
    }
    if (stack.size() < 2) std::abort();
    Docs b = stack.back();
    stack.pop_back();
    std::string tb = texts.back();
    texts.pop_back();
    size_t db = depths.back();
    depths.pop_back();
    bool is_and = s.op == qv::BooleanOp::op_and;
    if (!is_and && s.op != qv::BooleanOp::op_or) std::abort();
    stack.back() = is_and ? (stack.back() & b) : (stack.back() | b);
    texts.back() = "(" + texts.back() + (is_and ? " AND " : " OR ") + tb + ")";
    depths.back() = std::max(depths.back(), db) + 1;
  }
  if (stack.size() != 1) std::abort();
  *text = texts.back();
  *depth = depths.back();
  return stack.back();
}

std::vector<uint32_t> run(const qv::BooleanQuery& q) {
  return qv::evaluate_boolean_query(q, kDocs, [](const std::string& term) {
    std::vector<uint32_t> docs;
    Docs d = docs_of(term);
    for (uint32_t doc = 1; doc <= kDocs; doc++)
      if (d.test(doc)) docs.push_back(doc);
    return docs;
  });
}

// The same through a source asked only about the documents of a smaller
// operand where it can be.
std::vector<uint32_t> run_among(const qv::BooleanQuery& q) {
  auto list = [](const std::string& term) {
    std::vector<uint32_t> docs;
    Docs d = docs_of(term);
    for (uint32_t doc = 1; doc <= kDocs; doc++)
      if (d.test(doc)) docs.push_back(doc);
    return docs;
  };
  qv::BooleanTermSource source;
  source.documents = list;
  source.size = [](const std::string& term) -> uint64_t { return docs_of(term).count(); };
  source.among = [](const std::string& term, const std::vector<uint32_t>& among) {
    for (size_t i = 1; i < among.size(); i++)
      if (among[i] <= among[i - 1]) std::abort();
    std::vector<uint32_t> docs;
    Docs d = docs_of(term);
    for (uint32_t doc : among)
      if (d.test(doc)) docs.push_back(doc);
    return docs;
  };
  return qv::evaluate_boolean_query(q, kDocs, source);
}

Docs as_bits(const std::vector<uint32_t>& docs) {
  Docs d;
  uint32_t last = 0;
  for (uint32_t doc : docs) {
    if (doc <= last || doc > kDocs) std::abort();
    d.set(doc);
    last = doc;
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (qv_fuzz::write_seed("and_or_not", "cat AND (dog OR mouse) NOT bird")) {
    qv_fuzz::write_seed("adjacent", "NOT NOT a b (c) OR d");
    qv_fuzz::write_seed("nested", "((x OR (y AND NOT z)) and OR)AND w");
    qv_fuzz::write_seed("bad", "a AND (b OR");
    qv_fuzz::write_seed("phrases", "\"new york\" OR (\"a AND b\" NOT comput*)x\"(\"");
    qv_fuzz::write_seed("unclosed", "a \"b OR c");
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::BooleanQuery q;
  try {
    q = qv::parse_boolean_query(text);
  } catch (const qv::BooleanQueryError& e) {
    if (e.position > size) std::abort();
    return 0;
  }
  for (size_t i = 0; i < q.terms.size(); i++) {
    const std::string& t = q.terms[i];
    if (t.empty() || t == "AND" || t == "OR" || t == "NOT" || text.find(t) == std::string_view::npos)
      std::abort();
    // A quoted term runs from its quote to the next; any other holds no
    // quote, parenthesis or blank.
    const bool quoted = t.front() == '"';
    if (quoted && (t.size() < 2 || t.back() != '"' || t.find('"', 1) != t.size() - 1)) std::abort();
    if (!quoted && t.find_first_of("\"() \t\n\v\f\r") != std::string::npos) std::abort();
    for (size_t j = 0; j < i; j++)
      if (q.terms[j] == t) std::abort();
  }
  std::string bracketed;
  size_t depth = 0;
  Docs expected = evaluate(q, &bracketed, &depth);
  if (as_bits(run(q)) != expected) std::abort();
  if (as_bits(run_among(q)) != expected) std::abort();
  if (depth + 1 < qv::BOOLEAN_MAX_DEPTH) {
    qv::BooleanQuery again = qv::parse_boolean_query(bracketed);
    if (as_bits(run(again)) != expected) std::abort();
  }
  return 0;
}
