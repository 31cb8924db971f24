// The entry points of a target that damages the files of a built collection
// one at a time (see with_replaced). The including file defines, in
// namespace qv_fuzz, make_target() (the collection and the files the input
// may replace) and read_damaged() (what reads them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace qv_fuzz {

struct FileTarget {
  std::string dir;
  std::vector<Slot> slots;
};

FileTarget make_target();
void read_damaged(const FileTarget& target);

inline const FileTarget& file_target() {
  static const FileTarget target = make_target();
  return target;
}

}  // namespace qv_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv_fuzz::maybe_write_seeds(qv_fuzz::file_target().slots);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qv_fuzz::FileTarget& target = qv_fuzz::file_target();
  qv_fuzz::with_replaced(target.slots, data, size, [&] { qv_fuzz::read_damaged(target); });
  qv::set_basepath(nullptr);
  return 0;
}
