// The pieces of a ranked query: words, "phrases" and prefixes*.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/query/query_terms.h"

namespace qv {
namespace {

using K = QueryTermKind;

TEST(QueryTerms, PiecesOfTypedQueries) {
  const struct {
    const char* query;
    std::vector<QueryTerm> pieces;
  } cases[] = {
      {"new york", {{K::words, "new", 0}, {K::words, "york", 4}}},
      {"\"new york\" city", {{K::phrase, "new york", 0}, {K::words, "city", 11}}},
      {"comput* \tsci*", {{K::prefix, "comput", 0}, {K::prefix, "sci", 9}}},
      // A '*' alone, or after another, marks no prefix.
      {"* a** **", {{K::words, "*", 0}, {K::words, "a**", 2}, {K::words, "**", 6}}},
      // A '*' within a piece is only a byte of it.
      {"a*b", {{K::words, "a*b", 0}}},
      // An unclosed quote runs to the end; a quote ends a bare piece.
      {"x \"open phrase", {{K::words, "x", 0}, {K::phrase, "open phrase", 2}}},
      {"say\"hi there\"now", {{K::words, "say", 0}, {K::phrase, "hi there", 3}, {K::words, "now", 13}}},
      {"\"\"", {{K::phrase, "", 0}}},
      {" \n\r\f\v", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::vector<QueryTerm> got = parse_query_terms(c.query);
    ASSERT_EQ(got.size(), c.pieces.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].kind, c.pieces[i].kind) << i;
      EXPECT_EQ(got[i].text, c.pieces[i].text) << i;
      EXPECT_EQ(got[i].position, c.pieces[i].position) << i;
    }
  }
}

}  // namespace
}  // namespace qv
