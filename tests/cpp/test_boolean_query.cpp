// Boolean queries: what they parse to (quoted phrases among them), where
// malformed ones fail, and their evaluation against a posting source held
// in memory.
#include "src/query/boolean_query.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/query/query_terms.h"

namespace qv {
namespace {

// The postfix form, terms by their text: "a b AND c OR".
std::string postfix(std::string_view text) {
  BooleanQuery q = parse_boolean_query(text);
  std::string out;
  for (const BooleanStep& s : q.steps) {
    if (!out.empty()) out += ' ';
    switch (s.op) {
      // The bounds-checked at() turns a bad term index into an exception, so the test fails
      // instead of reading past the list.
      case BooleanOp::term: out += q.terms.at(s.term); break;
      case BooleanOp::op_and: out += "AND"; break;
      case BooleanOp::op_or: out += "OR"; break;
      case BooleanOp::op_not: out += "NOT"; break;
    }
  }
  return out;
}

// NOT binds tightest, then AND, then OR, and two operands side by side are joined by AND. In "cat
// AND (dog OR mouse) NOT bird" the group gives "dog mouse OR", the written AND follows it, then
// comes "bird NOT", and the implicit AND is last. A pair of NOTs cancels and leaves no step.
TEST(BooleanQuery, ParsesWithPrecedenceAndImplicitAnd) {
  const struct {
    const char* query;
    const char* postfix;
  } cases[] = {
      {"cat", "cat"},
      {"  cat\t", "cat"},
      {"cat AND dog", "cat dog AND"},
      {"cat dog", "cat dog AND"},
      {"cat OR dog AND mouse", "cat dog mouse AND OR"},
      {"cat AND dog OR mouse", "cat dog AND mouse OR"},
      {"cat AND (dog OR mouse) NOT bird", "cat dog mouse OR AND bird NOT AND"},
      {"a NOT b", "a b NOT AND"},
      {"a AND NOT b", "a b NOT AND"},
      {"NOT a", "a NOT"},
      {"NOT NOT a", "a"},
      {"NOT a OR b", "a NOT b OR"},
      {"NOT (a OR b)", "a b OR NOT"},
      {"a OR b OR c", "a b OR c OR"},
      {"(a)(b)", "a b AND"},
      {"cat(dog)", "cat dog AND"},
      {"and or not", "and or AND not AND"},  // lower case: terms
      {"ANDY NOTE", "ANDY NOTE AND"},
      {"dog-house", "dog-house"},
      {"((a))", "a"},
      // A quoted run is one term, quotes kept, whatever it holds.
      {"\"new york\"", "\"new york\""},
      {"\"new york\" OR boston", "\"new york\" boston OR"},
      {"\"cats AND dogs\"", "\"cats AND dogs\""},
      {"\"NOT\" \"OR\"", "\"NOT\" \"OR\" AND"},
      {"(\"a (b) c\")", "\"a (b) c\""},
      {"say\"hi there\"x", "say \"hi there\" AND x AND"},
      {"\"\"", "\"\""},
      {"NOT \"a\tb\"", "\"a\tb\" NOT"},
      {"comput* AND NOT b*", "comput* b* NOT AND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(postfix(c.query), c.postfix);
  }
}

// The parser keeps a term as written, and boolean_term_piece then sorts it: quotes make a phrase
// and are stripped, while one star after some text makes a prefix and is dropped. A star alone, or
// two at the end, leaves plain words with the text unchanged.
TEST(BooleanQuery, TermsArePhrasesPrefixesOrWords) {
  const struct {
    const char* term;
    QueryTermKind kind;
    const char* text;
  } cases[] = {
      {"\"new york\"", QueryTermKind::phrase, "new york"},
      {"\"\"", QueryTermKind::phrase, ""},
      {"comput*", QueryTermKind::prefix, "comput"},
      {"\u00e9c*", QueryTermKind::prefix, "\u00e9c"},
      {"*", QueryTermKind::words, "*"},
      {"a**", QueryTermKind::words, "a**"},
      {"os.path", QueryTermKind::words, "os.path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    const BooleanQuery q = parse_boolean_query(c.term);
    ASSERT_EQ(q.terms.size(), 1u);
    const QueryTerm piece = boolean_term_piece(q.terms[0]);
    EXPECT_EQ(piece.kind, c.kind);
    EXPECT_EQ(piece.text, c.text);
  }
}

TEST(BooleanQuery, RepeatedTermsAreListedOnce) {
  BooleanQuery q = parse_boolean_query("a b OR a NOT b");
  EXPECT_EQ(q.terms, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.steps.size(), 8u);  // a b OR a AND b NOT AND
}

// Positions are offsets from zero. A missing term is reported at the end of the text, trailing
// blanks included, a misplaced token where it starts, and an unclosed mark where it opened. In
// "cat (dog OR (x)" the ')' closes the inner group, so the outer one at 4 is blamed; in the last
// case the ')' lies inside quotes and closes nothing.
TEST(BooleanQuery, MalformedQueriesNameTheFaultAndItsPosition) {
  const struct {
    // Owned strings, because the nesting case is built at run time and a bare pointer to it would
    // dangle.
    std::string query;
    size_t position;
    const char* reason;
  } cases[] = {
      {"", 0, "expected a term"},
      {"   ", 3, "expected a term"},
      {"cat AND", 7, "expected a term"},
      {"cat NOT", 7, "expected a term"},
      {"NOT", 3, "expected a term"},
      {"AND cat", 0, "unexpected 'AND'"},
      {"OR", 0, "unexpected 'OR'"},
      {"cat OR OR dog", 7, "unexpected 'OR'"},
      {"cat AND AND dog", 8, "unexpected 'AND'"},
      {"cat AND )", 8, "unexpected ')'"},
      {"cat )", 4, "unexpected ')'"},
      {"(a))", 3, "unexpected ')'"},
      {"()", 1, "unexpected ')'"},
      {"(cat", 0, "unclosed '('"},
      {"cat (dog OR (x)", 4, "unclosed '('"},
      {std::string(300, '('), 256, "parentheses nested too deeply"},
      {"\"new york", 0, "unclosed '\"'"},
      {"a AND \"b) OR (c", 6, "unclosed '\"'"},
      {"\"a\" \"b\" \"", 8, "unclosed '\"'"},
      {"(\"a)\"", 0, "unclosed '('"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    try {
      parse_boolean_query(c.query);
      ADD_FAILURE() << "no error";
    } catch (const BooleanQueryError& e) {
      EXPECT_EQ(e.position, c.position);
      EXPECT_EQ(e.reason, c.reason);
      EXPECT_EQ(e.message, std::string(c.reason) + " at position " + std::to_string(c.position));
    }
  }
  // As deep as allowed is fine.
  const size_t depth = BOOLEAN_MAX_DEPTH;
  // The counterpart of the 300-deep case, where the 257th parenthesis, at offset 256, is the first
  // refused. Groups add no steps, so only the term is left.
  EXPECT_EQ(postfix(std::string(depth, '(') + "a" + std::string(depth, ')')), "a");
}

// Documents 1..10: "even" 2,4,..; "low" 1..4; "three" multiples of 3.
class BooleanEvaluation : public testing::Test {
 protected:
  std::vector<uint32_t> run(std::string_view text) {
    // The 10 is the number of documents, the range in which NOT takes its complement: "NOT
    // missing" gives 1 to 10, since an unknown term yields an empty list.
    return evaluate_boolean_query(parse_boolean_query(text), 10, [this](const std::string& term) {
      asked[term]++;
      auto it = lists.find(term);
      return it == lists.end() ? std::vector<uint32_t>{} : it->second;
    });
  }
  std::map<std::string, std::vector<uint32_t>> lists{
      {"even", {2, 4, 6, 8, 10}}, {"low", {1, 2, 3, 4}}, {"three", {3, 6, 9}}};
  // Lookups per term. GoogleTest makes a new fixture for each test, so the counts start empty.
  std::map<std::string, int> asked;
};

// Complements appear on either side of AND and OR. "NOT even OR NOT low" leaves out only 2 and 4,
// the documents that are in both lists.
TEST_F(BooleanEvaluation, MatchesSetAlgebra) {
  using V = std::vector<uint32_t>;
  const struct {
    const char* query;
    V docs;
  } cases[] = {
      {"even", {2, 4, 6, 8, 10}},
      {"even low", {2, 4}},
      {"even OR three", {2, 3, 4, 6, 8, 9, 10}},
      {"even NOT low", {6, 8, 10}},
      {"NOT even", {1, 3, 5, 7, 9}},
      {"NOT even AND NOT three", {1, 5, 7}},
      {"NOT even OR NOT low", {1, 3, 5, 6, 7, 8, 9, 10}},
      {"NOT even OR low", {1, 2, 3, 4, 5, 7, 9}},
      {"low OR NOT even", {1, 2, 3, 4, 5, 7, 9}},
      {"NOT (even OR low)", {5, 7, 9}},
      {"three AND NOT NOT even", {6}},
      {"missing", {}},
      {"NOT missing", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"even AND missing", {}},
      {"even OR missing", {2, 4, 6, 8, 10}},
      {"even NOT even", {}},
      {"NOT even NOT NOT even", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(run(c.query), c.docs);
  }
}

TEST_F(BooleanEvaluation, AsksForEachTermOnce) {
  // The first group gives 1, 2, 3, 4, 6, 8, 10 and the second 2, 3, 4, 6, 8, 9, 10; they share 2,
  // 3, 4, 6, 8, 10, and taking away low leaves 6, 8, 10.
  EXPECT_EQ(run("(even OR low) AND (even OR three) NOT low"), (std::vector<uint32_t>{6, 8, 10}));
  EXPECT_EQ(asked, (std::map<std::string, int>{{"even", 1}, {"low", 1}, {"three", 1}}));
}

}  // namespace
}  // namespace qv
