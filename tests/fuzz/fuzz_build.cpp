// A whole build over arbitrary source bytes, under each word rule. A build
// that reports success must give back every document byte for byte, and its
// index must find the words of the source in the documents that hold them.
#include <cstdint>
#include <string>
#include <vector>

#include "src/query/collection_index.h"
#include "src/text/text_reader.h"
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
    qv_fuzz::write_seed("utf8_words",
                        "Caf\xC3\xA9 tr\xC3\xA8s cafe\xCC\x81, Stra\xC3\x9F" "e STRASSE\x02"
                        "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xE5\x8C\x97\xE4\xBA\xAC \xEF\xAC\x81le; "
                        "don't 3.14 foo_bar\x02\xFF\xC0\xE2\x82 x\xC2\xA0y \xF0\x9F\x91\x8D\xE2\x80\x8D\xF0\x9F\x91\x8D  ");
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
  // The input's size chooses the stemming and the word rule, so that each
  // rule sees inputs of every kind.
  const qv::WordRule rules[] = {qv::WordRule::latin1, qv::WordRule::utf8_words, qv::WordRule::utf8_labels};
  const qv::WordRule rule = rules[(size / 2) % 3];
  qv::setWordRule(rule);
  qv::setAllowedCharacters(rule == qv::WordRule::utf8_labels ? qv::allowedchars_semicolon
                                                             : qv::allowedchars_alphanumeric);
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
