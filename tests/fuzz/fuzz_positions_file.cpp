// The positions file of a collection (the base text and short documents
// that make long lists) replaced by the input, read as
// queries read it: every list walked along its inverted list, and phrases
// answered. The first byte chooses whether the checksum field is first set
// to the checksum of the rest, so that the checks past it are reached too.
// A file the reader takes must give increasing positions for every
// posting and phrases in increasing document order; anything else it must
// refuse with a FatalExit, never by reading past the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/le_io.h"
#include "lib/messages.h"
#include "src/invert/positions_file.h"
#include "src/query/collection_index.h"
#include "src/query/phrase.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* const kPhrases[] = {"the option", "if self", "mapping is", "return self", "zzzzzz the"};

// The collection, built with its positions.
const std::string& collection() {
  static const std::string dir = [] {
    std::string d = qv_fuzz::scratch_dir("positions");
    qv::setVerbosity(0);
    qv::setAllowedCharacters(qv::allowedchars_alphanumeric);
    try {
      // The base text and 80 short documents more, so that the lists of
      // "the" and "option" have blocks of positions to leap to.
      std::string text = qv_fuzz::read_bytes(qv_fuzz::base_source());
      for (int i = 0; i < 80; i++) text += i % 3 ? "\2the option of the mapping" : "\2if self is the option";
      const std::string source = d + "/source";
      qv_fuzz::write_bytes(source, text.data(), text.size());
      qv::makeindex(source.c_str(), d.c_str(), qv_fuzz::kName, 1, nullptr, {}, 0, true);
    } catch (const qv::FatalExit& e) {
      std::fprintf(stderr, "fuzz set-up: the base build failed: %s\n", e.message.c_str());
      std::abort();
    }
    return d;
  }();
  return dir;
}

std::string positions_path() { return qv_fuzz::path_of(collection(), qv::INVF_POSITIONS_SUFFIX); }

void read_all(qv::CollectionIndex& index) {
  const qv::PositionsFile* positions = index.positions();
  if (!positions) std::abort();
  std::vector<uint32_t> got;
  qv::XBuffer<unsigned char> bytes;
  for (const char* word : {"the", "self", "mapping", "option", "def", "return", "a"}) {
    std::string stem;
    qv::blocked_stem entry;
    if (!index.stem_of(word, &stem) || !index.lookup_stem(stem, &entry)) std::abort();
    qv::InvfListReader list = index.read_list(entry, &bytes);
    qv::PositionListReader reader = positions->list(entry.ordinal, entry.fcnt);
    uint32_t doc, freq;
    while (list.next(&doc, &freq)) {
      const uint32_t count = reader.next(freq, &got);
      for (uint32_t i = 1; i < count; i++)
        if (got[i] <= got[i - 1]) std::abort();
    }
  }
  for (const char* phrase : kPhrases) {
    uint32_t last = 0;
    for (const auto& [doc, count] : qv::phrase_postings(index, phrase)) {
      if (doc <= last || count == 0) std::abort();
      last = doc;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string built = qv_fuzz::read_bytes(positions_path());
  if (qv_fuzz::write_seed("built", std::string(1, '\1') + built)) {
    qv_fuzz::write_seed("unchecked", std::string(1, '\0') + built);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<unsigned char> bytes(data + 1, data + size);
  if ((data[0] & 1) && bytes.size() >= qv::POSITIONS_HEADER_BYTES)
    qv::le::put_u64(bytes.data() + 40, qv::skip_checksum(bytes.data() + qv::POSITIONS_HEADER_BYTES,
                                                         bytes.size() - qv::POSITIONS_HEADER_BYTES));
  qv_fuzz::write_bytes(positions_path(), bytes.data(), bytes.size());
  qv::QuietErrors quiet;
  try {
    qv::CollectionIndex index(collection(), qv_fuzz::kName);
    read_all(index);
  } catch (const qv::FatalExit&) {
  }
  return 0;
}
