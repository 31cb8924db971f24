// Snippets of a small stemmed collection: the marks around the document's
// own bytes, and a document that is not the collection's own (snippets
// read only the index's word rule and stems).
#include "src/query/snippet.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/messages.h"
#include "pipeline/pipeline.h"
#include "src/collection/word_rule.h"
#include "tests/cpp/test_support.h"

namespace qv {
namespace {

TEST(Snippet, MarksTheMatchedWordsInTheDocumentsBytes) {
  qv_test::TempDir dir;
  qv_test::write_file(dir.file("src"), std::string("Compressing text\x02") + "Indexes of compressed TEXT");
  setVerbosity(0);
  setAllowedCharacters(allowedchars_alphanumeric);
  makeindex(dir.file("src").c_str(), dir.path().c_str(), "c", 3);
  setVerbosity(1);
  const CollectionIndex index(dir.path(), "c");

  struct Case {
    const char* document;
    const char* query;
    size_t width;
    const char* expected;
  };
  const Case cases[] = {
      {"Indexes of compressed TEXT", "text compression", 160, "Indexes of <b>compressed</b> <b>TEXT</b>"},
      {"Indexes of compressed TEXT", "index", 12, "<b>Indexes</b> of"},
      {"Indexes of compressed TEXT", "", 10, "Indexes of"},
      {"  \n  ", "text", 10, ""},
      {"", "text", 10, ""},
      {"text\xe9text text", "text", 4, "<b>text</b>"},  // 0xE9 is a word byte
  };
  for (const Case& c : cases)
    EXPECT_EQ(snippet(index, c.document, c.query, c.width, "<b>", "</b>"), c.expected) << c.query;

  SnippetWindow window;
  find_snippet(index, "a text b text", "TEXT", 6, &window);
  EXPECT_EQ(window.shown.begin, 2u);
  EXPECT_EQ(window.shown.end, 6u);
  ASSERT_EQ(window.marked.size(), 1u);
  EXPECT_EQ(window.marked[0].begin, 2u);
  EXPECT_EQ(window.marked[0].end, 6u);
}

}  // namespace
}  // namespace qv
