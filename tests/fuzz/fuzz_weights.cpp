// The weights builder reading a damaged inverted file, list index, text index
// or stem dictionary. Its ".weight" is removed before each run: the builder
// reads the inverted file only to make a missing one. It runs on three
// threads, so that a damaged list meets the decoding threads.
#include <string>

#include "tests/fuzz/file_target.h"

namespace qv_fuzz {

FileTarget make_target() {
  FileTarget t;
  t.dir = build_with_intermediates();
  t.slots = {{t.dir, ".invf"}, {t.dir, ".invf.idx"}, {t.dir, ".text.idx"}, {t.dir, ".invf.dict"}};
  return t;
}

void read_damaged(const FileTarget& t) {
  qv::set_basepath(t.dir.c_str());
  std::remove(path_of(t.dir, ".weight").c_str());
  run(qv::qv_weights_build_main, {"qv_weights_build", "-f", kName, "-b", "6", "-j", "3"});
}

}  // namespace qv_fuzz
