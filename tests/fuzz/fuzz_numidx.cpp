// The integer array reader over arbitrary bytes, checked against a plain
// reading of the format: pieces ended by ';' or 0x02 (none after a final
// separator), each worth the number strtoll finds at its start.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/xmalloc.h"
#include "src/query/numeric_index.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// `values` and `docs` run in parallel; one piece outside the int32 range clears `ok` for the whole
// input.
struct Expected {
  bool ok = true;
  std::vector<int32_t> values, docs;
};

Expected expected_of(const uint8_t* data, size_t size) {
  Expected e;
  std::string piece;
  int32_t doc = 0;
  auto take = [&] {
    // strtoll never resets errno, so a stale ERANGE would condemn a good piece.
    errno = 0;
    long long v = std::strtoll(piece.c_str(), nullptr, 10);
    // 2147483648 fits a long long without ERANGE, hence the explicit bounds.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) e.ok = false;
    e.values.push_back(static_cast<int32_t>(v));
    e.docs.push_back(doc);
    piece.clear();
  };
  for (size_t i = 0; i < size; i++) {
    unsigned char c = data[i];
    if (c == ';' || c == 0x02) {
      take();
      // Advancing after take() keeps the piece before 0x02 in the document it ends: "5;-12\x02
      // +7\x02" gives 5 and -12 in document 0, 7 in document 1.
      if (c == 0x02) doc++;
    } else {
      piece += static_cast<char>(c);
    }
  }
  if (size && data[size - 1] != ';' && data[size - 1] != 0x02) take();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The literal is split because a hex escape would swallow the digits after it.
  if (qv_fuzz::write_seed("values", "5;-12\x02 +7\x02\x02" "2147483647;-2147483648\x02")) {
    // Reads as 12, -3, 0, 0, 0, then an overflow that makes the expected result a refusal.
    qv_fuzz::write_seed("text", "12abc; \t\n-3\n4\x02x;;\x02" "99999999999999999999");
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = qv_fuzz::scratch_dir("numidx") + "/values";
  qv_fuzz::write_bytes(path, data, size);
  size_t num = 0;
  int32_t* index = nullptr;
  std::string error;
  int32_t* values = qv::readIntArray(path.c_str(), &num, &index, &error);
  Expected e = expected_of(data, size);
  // Empty input leaves `ok` true, so the reader must return a non-null array even for zero values.
  if ((values != nullptr) != e.ok) std::abort();
  if (values) {
    if (num != e.values.size()) std::abort();
    for (size_t i = 0; i < num; i++)
      if (values[i] != e.values[i] || index[i] != e.docs[i]) std::abort();
    qv::Xfree(values);
    qv::Xfree(index);
  }
  return 0;
}
