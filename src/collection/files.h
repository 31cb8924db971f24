// Collection files: the base path, file names, and opening with magic numbers.
//
// A collection named N lives in files "<basepath>/N<suffix>". Every binary
// collection file starts with a 4-byte magic number 'Q','V',x,y stored
// little-endian (so the bytes on disk are y, x, 'V', 'Q').
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "lib/filestats.h"  // open_stream, the streams of written files

namespace qv {

constexpr uint32_t magic_number(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(d));
}

constexpr uint32_t MAGIC_TEXT = magic_number('Q', 'V', 'T', 0);             // .text
constexpr uint32_t MAGIC_TEXT_IDX = magic_number('Q', 'V', 't', 0);         // .text.idx
constexpr uint32_t MAGIC_TEXT_DICT = magic_number('Q', 'V', 'D', 0);        // .text.dict
constexpr uint32_t MAGIC_TEXT_DICT_AUX = magic_number('Q', 'V', 'A', 'D');  // .text.dict.aux
constexpr uint32_t MAGIC_TEXT_STATS = magic_number('Q', 'V', 'S', 'D');     // .text.stats
constexpr uint32_t MAGIC_TEXT_IDX_WGT = magic_number('Q', 'V', 't', 'W');   // .text.idx.wgt
constexpr uint32_t MAGIC_INVF = magic_number('Q', 'V', 'I', 0);             // .invf
constexpr uint32_t MAGIC_INVF_IDX = magic_number('Q', 'V', 'i', 0);         // .invf.idx
constexpr uint32_t MAGIC_INVF_PARAGRAPH = magic_number('Q', 'V', 'P', 0);   // .invf.paragraph
constexpr uint32_t MAGIC_STEM_DICT = magic_number('Q', 'V', 'S', 0);        // .invf.dict
constexpr uint32_t MAGIC_HASH = magic_number('Q', 'V', 'H', 0);             // .invf.dict.hash
constexpr uint32_t MAGIC_STEM_BLOCKED = magic_number('Q', 'V', 's', 0);     // .invf.dict.blocked
constexpr uint32_t MAGIC_CHUNK = magic_number('Q', 'V', 'C', 0);            // .invf.chunk
constexpr uint32_t MAGIC_CHUNK_TRANS = magic_number('Q', 'V', 'c', 0);      // .invf.chunk.trans
constexpr uint32_t MAGIC_WEIGHTS = magic_number('Q', 'V', 'W', 0);          // .weight
constexpr uint32_t MAGIC_WEIGHTS_APPROX = magic_number('Q', 'V', 'w', 0);   // .weight.approx

// What an open or create does when it fails.
enum : int {
  MAGIC_FATAL = 0,    // FatalError(1, ...)
  MAGIC_MESSAGE = 1,  // Message(...) and return null
  MAGIC_SILENT = 2,   // return null (any other value too)
};

constexpr size_t NAME_BUFFER_SIZE = 512;

// Replaces the base path; null unsets it, "" means ".", and a path ending
// in '/' gets a "." appended.
void set_basepath(const char* dir);
// The base path, taken from "QVDATA" (with a warning) when unset; may be null.
const char* get_basepath();
// "<basepath>/<name><suffix>" into `buffer` (NAME_BUFFER_SIZE bytes) or, if
// null, into a static buffer that the next call overwrites.
char* make_name(const char* name, const char* suffix, char* buffer);

FILE* open_named_file(const char* name, const char* mode, uint32_t magic_num, int err_mode);
FILE* open_file(const char* name, const char* suffix, const char* mode, uint32_t magic_num,
                int err_mode);
FILE* create_named_file(const char* name, const char* mode, uint32_t magic_num, int err_mode);
FILE* create_file(const char* name, const char* suffix, const char* mode, uint32_t magic_num,
                  int err_mode);

// An open stream that is closed when it goes out of scope.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Closes a stream the caller wrote, reporting whether everything reached
// the disk (a failed flush or close means a broken file).
bool close_written(FilePtr& f);

// For a pass whose write to `path` failed and which returns failure: the
// line "Couldn't write "<path>"" with the system's reason, kept for the
// driver's fatal error (lib/messages.h, SystemMessage). Returns -1, a
// pass's failure.
int report_write_failure(const char* path);

}  // namespace qv
