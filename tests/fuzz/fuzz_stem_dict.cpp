// The perfect-hash builder and the blocked-dictionary builder over a damaged stem dictionary.
#include <string>

#include "tests/fuzz/file_target.h"

namespace qv_fuzz {

FileTarget make_target() {
  FileTarget t;
  t.dir = build_with_intermediates();
  t.slots = {{t.dir, ".invf.dict"}};
  return t;
}

void read_damaged(const FileTarget& t) {
  qv::set_basepath(t.dir.c_str());
  perf_hash_build();
  invf_dict_build();
}

}  // namespace qv_fuzz
