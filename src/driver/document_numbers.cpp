#include "src/collection/collection_files.h"
#include "src/driver/document_numbers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/messages.h"
#include "src/collection/files.h"

namespace qv {

namespace {

constexpr char kOpenTag[] = "<DOCNO>";
constexpr char kCloseTag[] = "</DOCNO>";
constexpr size_t kOpenLength = sizeof kOpenTag - 1;
constexpr size_t kCloseLength = sizeof kCloseTag - 1;
// The file name, with its terminator, must fit in this many bytes.
constexpr size_t kNameBuffer = 200;

FilePtr docnums;
// Numbers the documents that carry no identifier, across runs.
int no_doc_id = 1;

// The first `tag` that starts at a '<' in [from, end), or null.
const unsigned char* find_tag(const unsigned char* from, const unsigned char* end,
                              const char* tag, size_t length) {
  while (from < end) {
    const void* lt = std::memchr(from, '<', static_cast<size_t>(end - from));
    if (!lt) return nullptr;
    const unsigned char* at = static_cast<const unsigned char*>(lt);
    if (static_cast<size_t>(end - at) >= length && std::memcmp(at, tag, length) == 0) return at;
    from = at + 1;
  }
  return nullptr;
}

inline bool is_trimmed(unsigned char c) { return c == ' ' || c == '\n'; }

}  // namespace

int init_special(const char* FileName) {
  std::string name = std::string(FileName) + DOCNUMS_SUFFIX;
  if (name.size() >= kNameBuffer) {
    Message("The document-number file name \"%s\" is too long.", name.c_str());
    return -1;
  }
  docnums.reset(std::fopen(name.c_str(), "wb"));
  if (!docnums) {
    SystemMessage(errno, name, "Unable to create \"%s\".", name.c_str());
    return -1;
  }
  return 0;
}

int process_special(const unsigned char* s_in, size_t l_in) {
  const unsigned char* end = s_in + l_in;
  const unsigned char* open = find_tag(s_in, end, kOpenTag, kOpenLength);
  const unsigned char* close = open ? find_tag(open + 1, end, kCloseTag, kCloseLength) : nullptr;
  FILE* f = docnums.get();
  if (!close) {
    std::fprintf(f, "NO DOC ID %d\n", no_doc_id++);
    return 0;
  }
  const unsigned char* id = open + kOpenLength;
  const unsigned char* id_end = close;
  while (id_end > id && is_trimmed(id_end[-1])) id_end--;
  while (id < id_end && is_trimmed(*id)) id++;
  std::fwrite(id, 1, static_cast<size_t>(id_end - id), f);
  std::fputc('\n', f);
  return 0;
}

int done_special(const char*) {
  // A file that did not reach the disk whole would map documents wrongly.
  if (!close_written(docnums)) {
    Message("Error writing the document-number file.");
    return -1;
  }
  return 0;
}

void release_special() { docnums.reset(); }

}  // namespace qv
