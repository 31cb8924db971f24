// Integer array files and the numeric index.
//
// An integer array file is text: decimal values, each ended by ';' (the next
// value belongs to the same document) or by 0x02 (the next value belongs to
// the next document). The empty piece after a separator that is the file's
// last byte is no entry; every other piece is one, worth the decimal number
// at its start (leading white space and a sign allowed, 0 when there are no
// digits). Line breaks separate nothing: "5\n6" is one entry, 5. Writing
// puts each value as "%d" followed by 0x02, one document per value.
//
// A numeric index N in directory D is two such files: D/N.numidx holds the
// values of a source file in ascending order, D/N.numidx2 at the same
// positions the document (from 1) each value came from.
//
// Failures come back as a null or false result with the message for the
// host's exception in *error; running out of memory throws std::bad_alloc.
// Arrays are allocated with Xmalloc and released by the caller with Xfree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// One entry while the numeric index sorts: its document (from 0) and value.
struct posval {
  int32_t pos;
  int32_t val;
};
using posval_t = posval;

// The order of the numeric index: by `val` alone (negative, zero or
// positive, in the manner of a qsort comparison).
int compare_pos(const void* a, const void* b);

// printf-style formatting of an error message, with any line feeds at its
// end removed.
std::string setError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Reads the integer array file `sourcefile`: returns its values and stores
// their count through `num`; when `index` is not null, stores there an array
// of the same length holding each entry's document (from 0). The result is
// never null on success, even for no entries. A value outside the signed
// 32-bit range is an error naming its entry.
int32_t* readIntArray(const char* sourcefile, size_t* num, int32_t** index, std::string* error);

// Writes `num` values to `destfile` (created or truncated); 1, or 0.
int writeIntArray(const char* destfile, const int32_t* numbers, size_t num, std::string* error);

// Builds the numeric index `name` in `dir` from the integer array file
// `source`, published as a collection is (src/collection/publication.h): the two
// files replace every collection file of `name` in `dir` in one step, a
// full-text collection of that name included, once both are written; a
// source that cannot be read leaves everything as it was. No directory is
// created. The order among equal values is unspecified.
bool makeNumIndex(const char* source, const char* dir, const char* name, std::string* error);

}  // namespace qv
