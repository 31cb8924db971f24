// The files of a collection, in one table.
//
// A collection named N is the files "<basepath>/N<suffix>". For each suffix
// the table says which magic number opens the file (0 for the text and raw
// files, which have none), whether a finished collection keeps it or its
// build removes it before publishing (an intermediate file), and where the
// statistics report lists it. The build pipeline removes the intermediate
// files by this table, the publication switches in and clears the files it
// names, and the statistics report lists their sizes in its order.
//
// The suffix constants below are the one spelling of each suffix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/collection/files.h"

namespace qv {

inline constexpr const char* TEXT_SUFFIX = ".text";
inline constexpr const char* TEXT_IDX_SUFFIX = ".text.idx";
inline constexpr const char* TEXT_DICT_SUFFIX = ".text.dict";
inline constexpr const char* TEXT_STATS_SUFFIX = ".text.stats";
inline constexpr const char* TEXT_IDX_WGT_SUFFIX = ".text.idx.wgt";
inline constexpr const char* INVF_DICT_SUFFIX = ".invf.dict";
inline constexpr const char* INVF_DICT_HASH_SUFFIX = ".invf.dict.hash";
inline constexpr const char* INVF_CHUNK_SUFFIX = ".invf.chunk";
inline constexpr const char* INVF_CHUNK_TRANS_SUFFIX = ".invf.chunk.trans";
inline constexpr const char* WEIGHT_SUFFIX = ".weight";
inline constexpr const char* WEIGHT_APPROX_SUFFIX = ".weight.approx";
inline constexpr const char* DOCNAMES_SUFFIX = ".docnames";
inline constexpr const char* NUMIDX_SUFFIX = ".numidx";
inline constexpr const char* NUMIDX2_SUFFIX = ".numidx2";
inline constexpr const char* TRACE_SUFFIX = ".trace";
inline constexpr const char* COMPRESSION_STATS_SUFFIX = ".compression.stats";
inline constexpr const char* TEXT_DICT_AUX_SUFFIX = ".text.dict.aux";
inline constexpr const char* INVF_DICT_BLOCKED_SUFFIX = ".invf.dict.blocked";
inline constexpr const char* CHARTAB_SUFFIX = ".chartab";
inline constexpr const char* WORDRULE_SUFFIX = ".wordrule";
inline constexpr const char* INVF_SUFFIX = ".invf";
inline constexpr const char* INVF_IDX_SUFFIX = ".invf.idx";
inline constexpr const char* INVF_PARAGRAPH_SUFFIX = ".invf.paragraph";
// Skips and score bounds of the long lists, for queries
// (src/invert/skip_file.h).
inline constexpr const char* INVF_SKIPS_SUFFIX = ".invf.skips";
inline constexpr uint32_t MAGIC_INVF_SKIPS = magic_number('Q', 'V', 'K', 0);
// Documents' lengths in index words, for BM25
// (src/invert/document_words.h).
inline constexpr const char* INVF_LENGTHS_SUFFIX = ".invf.lengths";
inline constexpr uint32_t MAGIC_INVF_LENGTHS = magic_number('Q', 'V', 'L', 0);
// Word positions, for phrases (src/invert/positions_file.h). Not 'Q','V','P',0:
// that opens ".invf.paragraph".
inline constexpr const char* INVF_POSITIONS_SUFFIX = ".invf.positions";
inline constexpr uint32_t MAGIC_INVF_POSITIONS = magic_number('Q', 'V', 'O', 0);
// A shard's figures of the whole collection it belongs to
// (src/invert/shard_weights.h).
inline constexpr const char* SHARD_GLOBAL_SUFFIX = ".global";
inline constexpr uint32_t MAGIC_SHARD_GLOBAL = magic_number('Q', 'V', 'G', 0);

// Files named like a collection's that are none of its files: the blocked
// dictionary builder's scratch file (unlinked as soon as it is open), the
// second inversion pass's temporary files (unlinked as well), and the document-number pass's
// list, which goes to the current directory rather than under the base path.
inline constexpr const char* BLOCKED_DICT_SCRATCH_SUFFIX = ".tmp";
inline constexpr const char* INVF_STATE_SUFFIX = ".invf.state";
inline constexpr const char* CHUNK_STATE_SUFFIX = ".chunk.state";
inline constexpr const char* CHUNKS_SUFFIX = ".chunks";
inline constexpr const char* DOCNUMS_SUFFIX = ".docnums";

// Whether a finished collection keeps a file.
enum class FileLife : uint8_t {
  kept,          // published with the collection
  intermediate,  // removed from the staging area before the switch
};

// Where the statistics report lists a file.
enum class ReportGroup : uint8_t {
  query,             // "Files required by qvquery"
  query_dictionary,  // the same, unless a ".text.dict.fast" stands in for it
  build,             // "Files NOT required by qvquery"
  none,              // left out of the report
};

struct CollectionFile {
  const char* suffix;  // with its leading '.'
  uint32_t magic;      // 0: the file has no magic number
  FileLife life;
  ReportGroup report;
};

// Every file a collection of this system may have: what a build, a folder
// build or a numeric index writes, and the by-products of a driver run
// (its trace and compression statistics). Within each report group the
// table is in the report's order.
inline constexpr CollectionFile COLLECTION_FILES[] = {
    {TEXT_SUFFIX, MAGIC_TEXT, FileLife::kept, ReportGroup::query},
    {INVF_SUFFIX, MAGIC_INVF, FileLife::kept, ReportGroup::query},
    {TEXT_IDX_WGT_SUFFIX, MAGIC_TEXT_IDX_WGT, FileLife::kept, ReportGroup::query},
    {WEIGHT_APPROX_SUFFIX, MAGIC_WEIGHTS_APPROX, FileLife::kept, ReportGroup::query},
    {INVF_DICT_BLOCKED_SUFFIX, MAGIC_STEM_BLOCKED, FileLife::kept, ReportGroup::query},
    {WORDRULE_SUFFIX, 0, FileLife::kept, ReportGroup::query},
    {TEXT_DICT_SUFFIX, MAGIC_TEXT_DICT, FileLife::kept, ReportGroup::query_dictionary},
    {TEXT_DICT_AUX_SUFFIX, MAGIC_TEXT_DICT_AUX, FileLife::kept, ReportGroup::query_dictionary},
    {INVF_DICT_SUFFIX, MAGIC_STEM_DICT, FileLife::kept, ReportGroup::build},
    {INVF_IDX_SUFFIX, MAGIC_INVF_IDX, FileLife::intermediate, ReportGroup::build},
    {TEXT_STATS_SUFFIX, MAGIC_TEXT_STATS, FileLife::intermediate, ReportGroup::build},
    {TEXT_IDX_SUFFIX, MAGIC_TEXT_IDX, FileLife::intermediate, ReportGroup::build},
    {WEIGHT_SUFFIX, MAGIC_WEIGHTS, FileLife::intermediate, ReportGroup::build},
    {INVF_CHUNK_SUFFIX, MAGIC_CHUNK, FileLife::intermediate, ReportGroup::build},
    {INVF_CHUNK_TRANS_SUFFIX, MAGIC_CHUNK_TRANS, FileLife::intermediate, ReportGroup::build},
    {INVF_DICT_HASH_SUFFIX, MAGIC_HASH, FileLife::intermediate, ReportGroup::build},
    {INVF_PARAGRAPH_SUFFIX, MAGIC_INVF_PARAGRAPH, FileLife::kept, ReportGroup::build},
    {INVF_SKIPS_SUFFIX, MAGIC_INVF_SKIPS, FileLife::kept, ReportGroup::none},
    {INVF_LENGTHS_SUFFIX, MAGIC_INVF_LENGTHS, FileLife::kept, ReportGroup::none},
    {INVF_POSITIONS_SUFFIX, MAGIC_INVF_POSITIONS, FileLife::kept, ReportGroup::none},
    {SHARD_GLOBAL_SUFFIX, MAGIC_SHARD_GLOBAL, FileLife::kept, ReportGroup::none},
    {CHARTAB_SUFFIX, 0, FileLife::kept, ReportGroup::none},
    {DOCNAMES_SUFFIX, 0, FileLife::kept, ReportGroup::none},
    {NUMIDX_SUFFIX, 0, FileLife::kept, ReportGroup::none},
    {NUMIDX2_SUFFIX, 0, FileLife::kept, ReportGroup::none},
    {TRACE_SUFFIX, 0, FileLife::intermediate, ReportGroup::none},
    {COMPRESSION_STATS_SUFFIX, 0, FileLife::kept, ReportGroup::none},
};

inline constexpr std::span<const CollectionFile> collection_files() { return COLLECTION_FILES; }

// "<dir>/<name><suffix>": the path of one file of the collection `name`.
inline std::string collection_file_path(std::string_view dir, std::string_view name, const char* suffix) {
  std::string path(dir);
  path.append("/").append(name).append(suffix);
  return path;
}

// The entry of `suffix` (with its '.'), or null when no collection file has it.
const CollectionFile* find_collection_file(std::string_view suffix);

}  // namespace qv
