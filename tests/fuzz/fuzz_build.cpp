// A whole build over arbitrary source bytes. A build that reports success
// must give back every document byte for byte, and its index must find the
// words of the source in the documents that hold them.
#include <cstdint>
#include <string>
#include <vector>

#include "src/collection_index.h"
#include "src/text_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The documents of a source: pieces between separators; a separator at the
// very end starts no document.
std::vector<std::string> documents_of(const std::string& source) {
  std::vector<std::string> docs;
  if (source.empty()) return docs;
  size_t start = 0;
  for (;;) {
    size_t sep = source.find('\x02', start);
    if (sep == std::string::npos) {
      docs.push_back(source.substr(start));
      break;
    }
    docs.push_back(source.substr(start, sep - start));
    start = sep + 1;
    if (start == source.size()) break;
  }
  return docs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("QV_FUZZ_WRITE_SEEDS")) {
    std::string base = qv_fuzz::read_bytes(qv_fuzz::base_source());
    qv_fuzz::write_seed("base", base);
    qv_fuzz::write_seed("empty_documents", "\x02\x02one\x02\x02");
    qv_fuzz::write_seed("long_word", std::string(300, 'w') + " 123456789 x\x02" + base.substr(0, 200));
    std::string bytes;
    for (int b = 0; b < 256; b++) bytes += static_cast<char>(b);
    qv_fuzz::write_seed("all_bytes", bytes + bytes);
    std::exit(0);
  }
  qv::setVerbosity(0);
  qv::setAllowedCharacters(qv::allowedchars_alphanumeric);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir = qv_fuzz::scratch_dir("build");
  static std::string source_path = dir + "/source";
  const std::string source(reinterpret_cast<const char*>(data), size);
  qv_fuzz::write_bytes(source_path, data, size);
  try {
    qv::makeindex(source_path.c_str(), dir.c_str(), qv_fuzz::kName, size % 2);
  } catch (const qv::FatalExit&) {
    return 0;
  }
  std::vector<std::string> docs = documents_of(source);
  qv::TextReader reader(dir, qv_fuzz::kName);
  if (reader.documents() != docs.size()) std::abort();
  for (uint32_t n = 1; n <= reader.documents(); n++)
    if (reader.document(n) != docs[n - 1]) std::abort();

  // Each word of the first document is found, with document 1 first.
  qv::CollectionIndex index(dir, qv_fuzz::kName);
  if (!docs.empty()) {
    std::vector<std::string> stems;
    index.stems_of(docs[0], &stems);
    for (size_t i = 0; i < stems.size() && i < 8; i++) {
      qv::blocked_stem found;
      if (!index.lookup_stem(stems[i], &found)) std::abort();
      qv::XBuffer<unsigned char> bytes;
      qv::InvfListReader list = index.read_list(found, &bytes);
      uint32_t doc, count;
      if (!list.next(&doc, &count) || doc != 1) std::abort();
    }
  }
  return 0;
}
