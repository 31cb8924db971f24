// Document lengths in index words, for BM25: ".invf.lengths".
//
// L_d is the number of index words of document d that the inversion
// counted: the sum of f_dt over the lists holding d (at level 1, which keeps
// no counts, one per list). N is the inverted file's documents (paragraphs
// at level 3).
//
// All integers little-endian.
//
//   offset 0   magic 'Q','V','L',0
//          4   version        1
//          8   no_of_words    S of the inverted file the lengths are of
//         12   num_of_docs    N of that file
//         16   no_of_ptrs     its postings
//         20   InvfLevel      its level
//         24   invf_bytes     64-bit: the length of its ".invf"
//         32   total_words    64-bit: the sum of every L_d
//         40   checksum       64-bit: skip_checksum of the bytes from 48 on
//         48   N u32: L_d of documents 1..N
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "src/invert/skip_file.h"

namespace qv {

inline constexpr uint32_t LENGTHS_FILE_VERSION = 1;
inline constexpr size_t LENGTHS_HEADER_BYTES = 48;  // the magic included

// L_d of documents 1..N at entry d - 1, counted from the lists of
// "<dir>/<name>" (".invf.dict" and ".invf"); `key` gets the inverted file's
// identity. Fatal, naming the file, when an input is missing or damaged.
std::vector<uint32_t> count_document_words(const std::string& dir, const std::string& name,
                                           SkipFileKey* key);

// The bytes of a lengths file of `words` (L_d at entry d - 1).
std::vector<unsigned char> make_lengths_file(const std::vector<uint32_t>& words, const SkipFileKey& key);

// The contents of a lengths file, checked as they are parsed: a file that
// is short or long, has another magic number or version, belongs to another
// inverted file than `key`, fails its checksum or whose total is not the
// sum of its lengths is a FatalExit naming `path`.
class DocumentWords {
 public:
  DocumentWords(const unsigned char* bytes, size_t n, const SkipFileKey& key, const std::string& path);

  // L_d at entry d - 1.
  const uint32_t* words() const { return words_.data(); }
  uint32_t num_of_docs() const { return static_cast<uint32_t>(words_.size()); }
  uint64_t total_words() const { return total_; }

 private:
  std::vector<uint32_t> words_;
  uint64_t total_ = 0;
};

// Writes the query sidecars of the collection "<dir>/<name>" (a build's
// staging area, say): ".invf.lengths" and ".invf.skips" (or removes a
// stale skip file when the collection can have none).
void write_query_sidecars(const std::string& dir, const std::string& name);

// Gives the published collection `name` in `dir` both query sidecars
// (replacing those it has), under the build lock of the name, each
// appearing in one step. Readers that opened the collection before go on
// without them.
void add_query_sidecars(const std::string& dir, const std::string& name);

}  // namespace qv
