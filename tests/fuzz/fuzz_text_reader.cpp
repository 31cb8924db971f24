// Opening a collection and reading every document back, with one of its
// files replaced by the input.
#include <string>

#include "src/text/text_reader.h"
#include "tests/fuzz/file_target.h"

namespace qv_fuzz {

FileTarget make_target() {
  FileTarget t;
  t.dir = build_collection();
  t.slots = {{t.dir, ".text"}, {t.dir, ".text.dict"}, {t.dir, ".text.idx.wgt"}};
  return t;
}

void read_damaged(const FileTarget& t) {
  qv::TextReader reader(t.dir, kName);
  std::string doc;
  for (uint32_t n = 1; n <= reader.documents(); n++) reader.document(n, &doc);
  // Out of range is refused, never read.
  try {
    reader.document(reader.documents() + 1, &doc);
    std::abort();
  } catch (const qv::FatalExit&) {
  }
}

}  // namespace qv_fuzz
