// The compressed text ".text" and its document index ".text.idx": layout,
// header and header codec. Written by the text compression pass, read by
// the document reader, the weights builder and the statistics report.
//
// ".text":      magic 'Q','V','T',0, compressed_text_header (32 bytes),
//               then the compressed documents in input order, each a whole
//               number of bytes.
// ".text.idx":  magic 'Q','V','t',0, the same header, then for each of the
//               D documents its byte offset in ".text" (the first is 36)
//               and the offset just past the last, D + 1 32-bit
//               little-endian values: document i (from 0) occupies entries
//               i to i + 1.
//
// The header, little-endian:
//   0   num_of_docs             4 bytes
//   4   num_of_words            4 bytes
//   8   length_of_longest_doc   4 bytes
//  12   padding1                4 bytes (0)
//  16   ratio                   8 bytes, IEEE double
//  24   num_of_bytes            8 bytes
//
// A compressed document is a bit stream, most significant bit first:
//   1 bit     1 when the first token is a word, else 0 (0 when empty)
//   method 1  delta(binary_start) of class 0 and of class 1 (src/text/novel_words.h)
//   tokens    per token, classes alternating: the Huffman code of its
//             dictionary entry; or, without one, the escape code (when the
//             class has a list) and then either the length code of its
//             length and the character code of each byte (partial
//             dictionaries, static ones under novel method 0) or its
//             novel-word number (static, methods 1 to 4)
//   1 bit     1, then 0 bits to the end of the byte
// so the last 1 bit of a document's bytes ends it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/le_io.h"
#include "src/collection/collection_files.h"

namespace qv {

struct compressed_text_header {
  uint32_t num_of_docs = 0;
  uint32_t num_of_words = 0;           // word tokens, empty ones included
  uint32_t length_of_longest_doc = 0;  // bytes
  uint32_t padding1 = 0;
  double ratio = 0.0;                  // largest document length / compressed length
  uint64_t num_of_bytes = 0;           // total length of the documents
};

inline constexpr size_t COMPRESSED_TEXT_HEADER_SIZE = 32;
// Where the first compressed document starts: the magic and the header.
inline constexpr uint32_t TEXT_DATA_START = 4 + COMPRESSED_TEXT_HEADER_SIZE;

inline void put_compressed_text_header(le::Writer& w, const compressed_text_header& h) {
  w.u32(h.num_of_docs).u32(h.num_of_words).u32(h.length_of_longest_doc).u32(h.padding1);
  w.f64(h.ratio).u64(h.num_of_bytes);
}

// Parses the header; false when `r` holds fewer than its 32 bytes. The
// values are the file's, unchecked.
inline bool get_compressed_text_header(le::Reader& r, compressed_text_header* h) {
  h->num_of_docs = r.u32();
  h->num_of_words = r.u32();
  h->length_of_longest_doc = r.u32();
  h->padding1 = r.u32();
  h->ratio = r.f64();
  h->num_of_bytes = r.u64();
  return r.ok();
}

}  // namespace qv
