// The weights builder reading a damaged inverted file, list index, text index
// or stem dictionary. Its ".weight" is removed before each run: the builder
// reads the inverted file only to make a missing one.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.h"

namespace {

struct Target {
  std::string dir = qv_fuzz::build_with_intermediates();
  std::vector<qv_fuzz::Slot> slots{{dir, ".invf"}, {dir, ".invf.idx"}, {dir, ".text.idx"}, {dir, ".invf.dict"}};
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
    qv::set_basepath(t.dir.c_str());
    std::remove(qv_fuzz::path_of(t.dir, ".weight").c_str());
    qv_fuzz::weights_build();
  });
  qv::set_basepath(nullptr);
  return 0;
}
