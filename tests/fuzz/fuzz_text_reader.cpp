// Opening a collection and reading every document back, with one of its
// files replaced by the input.
#include <cstdint>
#include <string>

#include "src/text_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Target {
  std::string dir = qv_fuzz::build_collection();
  std::vector<qv_fuzz::Slot> slots{{dir, ".text"}, {dir, ".text.dict"}, {dir, ".text.idx.wgt"}};
};

Target& target() {
  static Target t;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv_fuzz::maybe_write_seeds(target().slots);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target& t = target();
  qv_fuzz::with_replaced(t.slots, data, size, [&] {
    qv::TextReader reader(t.dir, qv_fuzz::kName);
    std::string doc;
    size_t total = 0;
    for (uint32_t n = 1; n <= reader.documents(); n++) {
      reader.document(n, &doc);
      total += doc.size();
    }
    // Out of range is refused, never read.
    try {
      reader.document(reader.documents() + 1, &doc);
      std::abort();
    } catch (const qv::FatalExit&) {
    }
    (void)total;
  });
  return 0;
}
