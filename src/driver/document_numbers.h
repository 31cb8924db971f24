// The document-number pass ("special", -S on the driver's command line).
//
// Writes one line per document to "<name>.docnums" in the current
// directory (not under the base path): the identifier between the
// document's first "<DOCNO>" and the next "</DOCNO>", without blanks and
// line feeds at either end, or "NO DOC ID <n>" when the document has no
// such pair, n counting such lines from 1 for the life of the process.
#pragma once

#include <cstddef>

namespace qv {

int init_special(const char* FileName);
int process_special(const unsigned char* s_in, size_t l_in);
int done_special(const char* FileName);
// Closes the file if a run stopped before done_special.
void release_special();

}  // namespace qv
