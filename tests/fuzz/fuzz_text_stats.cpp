// The compression dictionary builder over a damaged statistics file.
#include <string>

#include "tests/fuzz/file_target.h"

namespace qv_fuzz {

FileTarget make_target() {
  FileTarget t;
  t.dir = build_with_intermediates();
  t.slots = {{t.dir, ".text.stats"}};
  return t;
}

void read_damaged(const FileTarget& t) {
  qv::set_basepath(t.dir.c_str());
  compression_dict();
}

}  // namespace qv_fuzz
