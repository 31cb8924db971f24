// The lengths file reader over arbitrary bytes. The first byte chooses
// whether the checksum field is first set to the checksum of the body, so
// that the checks past it are reached too; the inverted file the lengths
// must belong to is the one their header names. A file the reader takes
// must hold one length per document summing to its total; anything else
// it must refuse with a FatalExit, never by reading past the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/le_io.h"
#include "lib/messages.h"
#include "src/invert/document_words.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The lengths of 5 documents.
std::string seed_file() {
  const std::vector<uint32_t> words = {3, 0, 12, 1, 7};
  const qv::SkipFileKey key{40, 5, 23, 2, 900};
  const std::vector<unsigned char> bytes = qv::make_lengths_file(words, key);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (qv_fuzz::write_seed("five_documents", std::string(1, '\1') + seed_file())) {
    qv_fuzz::write_seed("unchecked", std::string(1, '\0') + seed_file());
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<unsigned char> bytes(data + 1, data + size);
  if ((data[0] & 1) && bytes.size() >= qv::LENGTHS_HEADER_BYTES)
    qv::le::put_u64(bytes.data() + 40, qv::skip_checksum(bytes.data() + qv::LENGTHS_HEADER_BYTES,
                                                         bytes.size() - qv::LENGTHS_HEADER_BYTES));
  qv::SkipFileKey key{};
  if (bytes.size() >= qv::LENGTHS_HEADER_BYTES) {
    qv::le::Reader r(bytes.data() + 8, 24);
    key = qv::SkipFileKey::read(r);
  }
  qv::QuietErrors quiet;
  try {
    const qv::DocumentWords words(bytes.data(), bytes.size(), key, "fz.invf.lengths");
    if (words.num_of_docs() != key.num_of_docs) std::abort();
    uint64_t total = 0;
    for (uint32_t d = 0; d < words.num_of_docs(); d++) total += words.words()[d];
    if (total != words.total_words()) std::abort();
  } catch (const qv::FatalExit&) {
  }
  return 0;
}
