// Shards: collections that together hold the documents of one, each an
// ordinary collection of a consecutive range of them, whose weights are
// those that the whole would give its documents.
//
// A shard's lengths W_d use the N and the f_t of the whole collection, so
// its scores are the whole's: the stems' counts are merged over the shards
// (their ".invf.dict" files, each in `compare` order) and every shard gets
// a file of the whole's figures for its own stems, ".global":
//
//   offset 0   magic 'Q','V','G',0
//          4   num_of_docs    N of the whole (documents of the inverted
//                             files, paragraphs at level 3)
//          8   stems          S, the stems of this shard
//         12   dict_size      stems of the whole
//         16   S records in the shard's stem order, 12 bytes each:
//                ordinal      the stem's position in the whole's order
//                fcnt         documents of the whole containing it
//                wcnt         its occurrences in the whole
//
// All integers little-endian. Then the shard's ".text.idx.wgt",
// ".weight.approx" and ".invf.skips" are written again from those figures;
// its other files stay those of a build of its range alone. So does its
// ".invf.lengths": a document's L_d is its own, and BM25's mean L_d of the
// whole is the shards' totals (in those files' headers) over the whole's N,
// summed when the shards are searched together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/collection/collection_files.h"

namespace qv {

// The whole's figures for the stems of one shard, by the shard's ordinal.
struct ShardStatistics {
  uint32_t num_of_docs = 0;
  uint32_t dict_size = 0;
  std::vector<uint32_t> ordinal, fcnt, wcnt;
};

// Merges the stem counts of the collections `shards` in `dir` and writes
// each one's ".global" (under a temporary name, then renamed). Fatal,
// naming the file, when one cannot be read or written.
void write_shard_statistics(const std::string& dir, const std::vector<std::string>& shards);

// Reads "<dir>/<shard>.global"; a FatalExit naming it when it is missing,
// damaged or not of the stems of the shard's ".invf.dict".
ShardStatistics read_shard_statistics(const std::string& dir, const std::string& shard);

// Writes the weight files of `shard` in `dir` again from its ".global",
// as the weights builder would with the whole's N and f_t (buckets of
// `bits` bits), and its skips from them. Each file is replaced in one step.
void reweight_shard(const std::string& dir, const std::string& shard, uint8_t bits = 6);

}  // namespace qv
