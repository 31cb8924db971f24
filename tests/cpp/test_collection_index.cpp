// Opening a collection's index: missing or damaged files are fatal errors
// naming them. (Lookups over built collections are checked from Python,
// against an inversion of the source.)
#include "src/query/collection_index.h"

#include <gtest/gtest.h>

#include "lib/messages.h"
#include "tests/cpp/test_support.h"

namespace qv {
namespace {

std::string open_error(const std::string& dir) {
  try {
    CollectionIndex index(dir, "c");
  } catch (const FatalExit& e) {
    return e.message;
  }
  return "";
}

TEST(CollectionIndex, MissingAndDamagedFilesNameTheFile) {
  qv_test::TempDir dir;
  EXPECT_NE(open_error(dir.path()).find("c.invf.dict.blocked"), std::string::npos);
  // A dictionary with the right magic but nothing behind it.
  qv_test::write_file(dir.file("c.invf.dict.blocked"), std::string("\0sVQ", 4));
  EXPECT_NE(open_error(dir.path()).find("c.invf.dict.blocked"), std::string::npos);
}

}  // namespace
}  // namespace qv
