// The statistics report of a built collection, as qvstat prints it.
//
// Figures from the headers of the compressed text, the compression
// dictionary and the stem dictionary, then the size of every collection
// file (src/collection/collection_files.h), in the group a query program
// needs and the group it does not, with subtotals, a total and each size as
// a percentage of the input text. It reads headers and file sizes only, and
// leaves the message prefix alone: it is the last step of a build and
// reports under the prefix in force.
#pragma once

#include <cstdio>

namespace qv {

// The collection an argument names: a directory holding a collection of
// its own name, a collection in the current directory, or one below the
// base path. Sets the base path to "." for the first two; the name
// returned lives until the next call.
const char* search_for_collection(const char* name);

// Writes the report of collection `name` under the base path on `out`,
// sizes in bytes when `exact`, else in Kb or Mb. Fatal when the
// collection's ".wordrule" names a rule this library does not know (before
// anything is written), or a header is short.
void write_statistics_report(FILE* out, const char* name, bool exact);

}  // namespace qv
