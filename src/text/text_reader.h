// Reading documents back from a collection's compressed text.
//
// A TextReader opens the collection `name` in directory `dir`: ".text", its
// dictionary ".text.dict" (and ".text.dict.aux" when novel words are
// numbered), and the document offsets from ".text.idx" or, in a finished
// collection where that index is gone, from ".text.idx.wgt". Document n
// (from 1) is then decoded on demand.
//
// The text and its dictionary are mapped, not read: opening checks every
// dictionary entry once but keeps only the texts of the short codes and
// what finds the others, which are decoded on first use (src/text/
// compression_dict.h). A document is decoded where it lies in the mapped
// text, a table lookup of 13 bits giving the texts of the tokens those
// bits begin with (often a word and the non-word after it), in a loop that
// calls nothing; longer codes are found from the shortest length their
// first 13 bits allow, each with the tokens after it.
//
// ".text.idx.wgt" holds one record per weight entry: at inversion level 3
// a document has one per paragraph, all with its start offset, and an
// empty document none. Records with equal offsets are one document; when
// fewer documents are found than the text holds, ".invf.paragraph" (the
// paragraphs of each document) tells which are the empty ones.
//
// Every file is checked as it is read: a missing, truncated, mismatched or
// damaged file is a FatalExit naming it (thrown without printing anything),
// never a read outside the data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/text/text_format.h"

namespace qv {

struct TextReaderState;

class TextReader {
 public:
  TextReader(const std::string& dir, const std::string& name);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // The number of documents.
  uint32_t documents() const;
  const compressed_text_header& header() const;

  // Replaces *out with document n, 1 <= n <= documents() (FatalExit
  // otherwise). Several threads may read at once.
  void document(uint32_t n, std::string* out) const;
  std::string document(uint32_t n) const {
    std::string out;
    document(n, &out);
    return out;
  }

 private:
  std::unique_ptr<TextReaderState> state_;
};

}  // namespace qv
