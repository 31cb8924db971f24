// The skip file reader over arbitrary bytes, of either version. The first byte chooses whether
// the checksum field is first set to the checksum of the body, so that the
// checks past it are reached too; the inverted file the skips must belong
// to is the one their header names. A file the reader takes must answer
// every list it holds with blocks in order, as many as the list's length
// asks; anything else it must refuse with a FatalExit, never by reading
// past the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/le_io.h"
#include "lib/messages.h"
#include "src/invert/skip_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A file of two lists, of 20 and 9 postings, in blocks of 8 over 50
// documents (of version 2, the BM25 fields after each bound).
std::string seed_file() {
  qv::le::Writer body;
  body.u32(3).u32(0).f32(0.75f).u16(4).u16(2);
  body.u32(5).u32(3).f32(2.0f).u16(9).u16(1);
  const uint32_t blocks[][3] = {{7, 0, 0}, {19, 40, 0}, {44, 85, 0}, {8, 0, 0}, {50, 30, 0}};
  const float bounds[] = {0.5f, 0.75f, 0.25f, 2.0f, 1.0f};
  const uint16_t bm25[][2] = {{4, 3}, {1, 2}, {2, 5}, {9, 1}, {3, 7}};
  for (size_t i = 0; i < 5; i++)
    body.u32(blocks[i][0]).u32(blocks[i][1]).f32(bounds[i]).u16(bm25[i][0]).u16(bm25[i][1]);
  qv::le::Writer file;
  file.u32(qv::MAGIC_INVF_SKIPS).u32(qv::SKIP_FILE_VERSION).u32(8);
  file.u32(10).u32(50).u32(200).u32(2).u64(4000);
  file.u32(2).u32(5);
  file.u64(qv::skip_checksum(body.bytes().data(), body.size()));
  file.raw(body.bytes().data(), body.size());
  return std::string(file.bytes().begin(), file.bytes().end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (qv_fuzz::write_seed("two_lists_v2", std::string(1, '\1') + seed_file())) {
    qv_fuzz::write_seed("unchecked_v2", std::string(1, '\0') + seed_file());
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<unsigned char> bytes(data + 1, data + size);
  if ((data[0] & 1) && bytes.size() >= qv::SKIP_HEADER_BYTES)
    qv::le::put_u64(bytes.data() + 44, qv::skip_checksum(bytes.data() + qv::SKIP_HEADER_BYTES,
                                                         bytes.size() - qv::SKIP_HEADER_BYTES));
  qv::SkipFileKey key{};
  if (bytes.size() >= qv::SKIP_HEADER_BYTES) {
    qv::le::Reader r(bytes.data() + 12, 24);
    key = qv::SkipFileKey::read(r);
  }
  qv::QuietErrors quiet;
  qv::SkipFile skips;
  try {
    skips = qv::SkipFile(bytes.data(), bytes.size(), key, "fz.invf.skips");
  } catch (const qv::FatalExit&) {
    return 0;
  }
  const uint32_t block = skips.block();
  for (uint32_t ordinal = 0; ordinal < std::min<uint32_t>(key.no_of_words, 64); ordinal++) {
    for (uint32_t f : {block, block + 1, 3 * block, 20u}) {
      qv::ListSkips list;
      try {
        if (!skips.find(ordinal, f, &list)) {
          if (f > block) std::abort();
          continue;
        }
      } catch (const qv::FatalExit&) {
        continue;
      }
      if (f <= block || list.count != (uint64_t{f} + block - 1) / block) std::abort();
      float largest = 0;
      uint16_t most_freq = 0, least_words = qv::SKIP_WORDS_MAX;
      for (uint32_t b = 0; b < list.count; b++) {
        const qv::SkipBlock& s = list.blocks[b];
        if (s.last_doc == 0 || s.last_doc > key.num_of_docs || !(s.bound >= 0)) std::abort();
        most_freq = std::max(most_freq, s.max_freq);
        least_words = std::min(least_words, s.min_words);
        if (b > 0 && (s.last_doc <= list.blocks[b - 1].last_doc ||
                      s.bit_offset <= list.blocks[b - 1].bit_offset))
          std::abort();
        largest = std::max(largest, s.bound);
      }
      if (largest != list.bound) std::abort();
      if (skips.version() >= 2 && (most_freq != list.max_freq || least_words != list.min_words)) std::abort();
    }
  }
  return 0;
}
