// The perfect hash over the stem dictionary, ".invf.dict.hash".
//
// Reads the stems of ".invf.dict" in their lexical order and writes a
// minimal perfect hash function that maps the stem of ordinal k to k. The
// second inversion pass reads it to find a stem's ordinal without
// searching the dictionary; the query side looks stems up in the blocked
// dictionary instead, and a finished collection no longer has the hash.
#pragma once

#include <cstdint>

namespace qv {

// Builds "<basepath>/<name>.invf.dict.hash" from "<name>.invf.dict" with
// the random seed `seed` (below 1: the current time). Fatal, naming
// the file, when a file cannot be read or written or no function is found.
void build_stem_hash(const char* name, int32_t seed);

}  // namespace qv
