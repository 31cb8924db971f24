// Reading the stem dictionary ".invf.dict".
//
// Layout after the magic number 'Q','V','S',0 (32-bit little-endian
// integers):
//   header   36 bytes, the nine fields of invf_dict_header in their order
//   entries  dict_size of them, in lexical order of the stems:
//              1  prefix length p (bytes shared with the previous stem)
//              1  suffix length s
//              s  the stem's bytes from position p on
//              4  fcnt, documents containing the stem
//              4  wcnt, occurrences of the stem
//
// The reader never trusts a length: an entry whose prefix is longer than
// the previous stem, whose stem would exceed 255 bytes, or a file that ends
// early, is a fatal error naming the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qv {

constexpr size_t INVF_DICT_HEADER_SIZE = 36;
constexpr size_t MIN_STEM_ENTRY_SIZE = 10;

struct invf_dict_header {
  uint32_t lookback;
  uint32_t dict_size;           // number of stems
  uint32_t total_bytes;         // sum of (length + 1) over the stems
  uint32_t index_string_bytes;  // bytes the front-coded strings take
  uint32_t input_bytes;
  uint32_t num_of_docs;  // documents of the inverted file (paragraphs at level 3)
  uint32_t static_num_of_docs;
  uint32_t num_of_words;
  uint32_t stem_method;
};

// Reads the header from the current position (just after the magic); a
// short read is a fatal error naming `path`.
void read_invf_dict_header(FILE* f, const char* path, invf_dict_header* header);

// Walks the entries of an open dictionary in order. The stream stays the
// caller's; `path` names it in messages.
class StemDictReader {
 public:
  // Reads the header, and refuses a dict_size that the rest of the file
  // cannot hold.
  StemDictReader(FILE* f, const char* path);

  const invf_dict_header& header() const { return header_; }

  // Reads the next entry; false once all dict_size entries have been read.
  bool next();

  // The current stem as a str255 (valid until the next call of next()),
  // its counts and its ordinal (from 0).
  const unsigned char* stem() const { return stem_; }
  uint32_t fcnt() const { return fcnt_; }
  uint32_t wcnt() const { return wcnt_; }
  uint32_t ordinal() const { return read_ - 1; }

 private:
  [[noreturn]] void short_read() const;
  [[noreturn]] void corrupt(const char* what) const;

  FILE* f_;
  std::string path_;
  invf_dict_header header_{};
  uint32_t read_ = 0;
  unsigned char stem_[256] = {};
  uint32_t fcnt_ = 0, wcnt_ = 0;
};

}  // namespace qv
