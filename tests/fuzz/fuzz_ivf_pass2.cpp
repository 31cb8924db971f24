// The second run of the driver (text compression and inversion pass 2) with its
// chunk file, translation, perfect hash, stem dictionary or text dictionary
// damaged.
#include <string>

#include "tests/fuzz/file_target.h"

namespace qv_fuzz {

FileTarget make_target() {
  FileTarget t;
  t.dir = build_with_intermediates();
  t.slots = {{t.dir, ".invf.chunk"}, {t.dir, ".invf.chunk.trans"}, {t.dir, ".invf.dict.hash"},
             {t.dir, ".invf.dict"}, {t.dir, ".text.dict"}};
  return t;
}

void read_damaged(const FileTarget& t) {
  qv::set_basepath(t.dir.c_str());
  passes_second(base_source());
}

}  // namespace qv_fuzz
