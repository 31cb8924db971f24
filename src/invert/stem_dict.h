// Reading the stem dictionary ".invf.dict".
//
// The layout is in src/invert/stem_dict_format.h: the header, then
// front-coded entries (prefix length, suffix length, suffix bytes, fcnt,
// wcnt) in lexical order. The reader never trusts a length: an entry whose
// prefix is longer than the previous stem, whose stem would exceed 255
// bytes, or a file that ends early, is a fatal error naming the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "src/invert/stem_dict_format.h"

namespace qv {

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
