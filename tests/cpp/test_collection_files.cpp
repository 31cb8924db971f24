// The table of collection files against the suffix constants of the
// readers' headers and against the files the commands and a build write.
#include "src/collection/collection_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "commands/commands.h"
#include "lib/messages.h"
#include "pipeline/pipeline.h"
#include "src/collection/word_rule.h"
#include "src/invert/blocked_dict.h"
#include "src/invert/inverted_file.h"
#include "src/invert/document_words.h"
#include "src/query/collection_index.h"
#include "src/text/novel_words.h"
#include "tests/cpp/test_support.h"

namespace {

using namespace qv;

// Every suffix constant, wherever it is defined, with the magic its file has.
TEST(CollectionFiles, SuffixConstantsAreInTheTable) {
  struct Case {
    const char* suffix;
    uint32_t magic;
  } cases[] = {
      {TEXT_SUFFIX, MAGIC_TEXT},
      {TEXT_IDX_SUFFIX, MAGIC_TEXT_IDX},
      {TEXT_DICT_SUFFIX, MAGIC_TEXT_DICT},
      {TEXT_DICT_AUX_SUFFIX, MAGIC_TEXT_DICT_AUX},
      {TEXT_STATS_SUFFIX, MAGIC_TEXT_STATS},
      {TEXT_IDX_WGT_SUFFIX, MAGIC_TEXT_IDX_WGT},
      {INVF_SUFFIX, MAGIC_INVF},
      {INVF_IDX_SUFFIX, MAGIC_INVF_IDX},
      {INVF_PARAGRAPH_SUFFIX, MAGIC_INVF_PARAGRAPH},
      {INVF_SKIPS_SUFFIX, MAGIC_INVF_SKIPS},
      {INVF_LENGTHS_SUFFIX, MAGIC_INVF_LENGTHS},
      {INVF_POSITIONS_SUFFIX, MAGIC_INVF_POSITIONS},
      {SHARD_GLOBAL_SUFFIX, MAGIC_SHARD_GLOBAL},
      {INVF_DICT_SUFFIX, MAGIC_STEM_DICT},
      {INVF_DICT_HASH_SUFFIX, MAGIC_HASH},
      {INVF_DICT_BLOCKED_SUFFIX, MAGIC_STEM_BLOCKED},
      {INVF_CHUNK_SUFFIX, MAGIC_CHUNK},
      {INVF_CHUNK_TRANS_SUFFIX, MAGIC_CHUNK_TRANS},
      {WEIGHT_SUFFIX, MAGIC_WEIGHTS},
      {WEIGHT_APPROX_SUFFIX, MAGIC_WEIGHTS_APPROX},
      {CHARTAB_SUFFIX, 0},
      {WORDRULE_SUFFIX, 0},
      {DOCNAMES_SUFFIX, 0},
      {NUMIDX_SUFFIX, 0},
      {NUMIDX2_SUFFIX, 0},
      {TRACE_SUFFIX, 0},
      {COMPRESSION_STATS_SUFFIX, 0},
  };
  for (const Case& c : cases) {
    const CollectionFile* file = find_collection_file(c.suffix);
    ASSERT_NE(file, nullptr) << c.suffix;
    EXPECT_EQ(file->magic, c.magic) << c.suffix;
  }
  // Each constant above was found, so equal sizes, with no suffix listed twice, mean the table
  // holds nothing but these. A file added to the table without a case here fails the test.
  EXPECT_EQ(std::size(cases), collection_files().size());
  std::set<std::string> seen;
  for (const CollectionFile& file : collection_files())
    EXPECT_TRUE(seen.insert(file.suffix).second) << file.suffix << " twice";
  // The lookup must match whole suffixes: ".tex" and ".texts" each differ from ".text" by one
  // letter. The three constants name files that are kept out of the table.
  for (const char* other : {BLOCKED_DICT_SCRATCH_SUFFIX, INVF_STATE_SUFFIX, DOCNUMS_SUFFIX, ".text.dict.fast", "",
                            ".", ".tex", ".texts"})
    EXPECT_EQ(find_collection_file(other), nullptr) << other;
}

// \x03 separates paragraphs and \x02 ends a document, so there are four documents, the last
// without its terminator. The literal must stay broken after each \x02, because a hex escape takes
// in every hex digit that follows: the A of "A second" or the f of "fourth" would otherwise become
// part of it.
std::string source_documents() {
  return "The first document\x03 has two paragraphs.\x02"
         "A second one, with words of the first: document, paragraphs.\x02"
         "And a third\x03 in three\x03 parts\x02"
         "fourth";
}

// What the commands write at level 3 is all in the table, each file with
// its table's magic; a build keeps exactly the files the table keeps.
TEST(CollectionFiles, AgreeWithWhatTheCommandsAndABuildWrite) {
  qv_test::TempDir steps, built;
  const std::string source = steps.file("src");
  qv_test::write_file(source, source_documents());
  const std::string d = steps.path();
  // The order matters: the -T1 pass writes the text statistics from which qv_compression_dict
  // makes its dictionary, and the -T2 -I2 pass goes over the same source once the dictionary steps
  // have run.
  struct Step {
    int (*command)(int, char**);
    std::vector<std::string> args;
  } runs[] = {
      {qv_passes_main, {"qv_passes", "-d", d, "-f", "c", "-3", "-t", "10", "-T1", "-I1", source}},
      {qv_perf_hash_build_main, {"qv_perf_hash_build", "-d", d, "-f", "c"}},
      {qv_compression_dict_main, {"qv_compression_dict", "-d", d, "-f", "c", "-S"}},
      {qv_passes_main, {"qv_passes", "-d", d, "-f", "c", "-3", "-t", "10", "-T2", "-I2", source}},
      {qv_weights_build_main, {"qv_weights_build", "-d", d, "-f", "c", "-b", "6"}},
      {qv_invf_dict_main, {"qv_invf_dict", "-d", d, "-f", "c", "-b", "4096"}},
  };
  for (Step& step : runs) {
    qv_test::CommandResult r = qv_test::run_command(step.command, step.args);
    ASSERT_EQ(r.status, 0) << step.args[0] << ": " << r.message;
  }
  // The base path is state that outlives a command, so it is cleared before the calls below, which
  // are given their directories as arguments.
  set_basepath(nullptr);
  // The build's last files, written by no command.
  write_query_sidecars(d, "c");

  std::set<std::string> written;
  for (const auto& [file, bytes] : qv_test::files_of(d)) {
    if (file == "src") continue;
    ASSERT_EQ(file.rfind("c.", 0), 0u) << file;
    // Drops the collection name but keeps the dot, as the table's suffixes have it: "c.text.stats"
    // gives ".text.stats".
    const std::string suffix = file.substr(1);
    const CollectionFile* entry = find_collection_file(suffix);
    ASSERT_NE(entry, nullptr) << file << " is not in the table";
    // A magic of 0 in the table means there is no number to compare. For the others the length is
    // asserted first, so that get32 has four bytes to read.
    if (entry->magic != 0) {
      ASSERT_GE(bytes.size(), 4u) << file;
      EXPECT_EQ(qv_test::get32(bytes, 0), entry->magic) << file;
    }
    written.insert(suffix);
  }
  // The paragraph file is excused from the check on kept files below, so without this line its
  // absence from the level 3 steps would go unnoticed.
  EXPECT_TRUE(written.count(INVF_PARAGRAPH_SUFFIX));
  EXPECT_TRUE(written.count(TRACE_SUFFIX));

  setVerbosity(0);
  makeindex(source.c_str(), built.path().c_str(), "c", 1);
  setVerbosity(1);
  std::set<std::string> kept;
  for (const auto& [file, bytes] : qv_test::files_of(built.path())) kept.insert(file.substr(1));
  for (const std::string& suffix : written) {
    const bool level_3_only = suffix == INVF_PARAGRAPH_SUFFIX;
    // The lookup cannot return null here, since only suffixes already found in the table were put
    // in written.
    if (find_collection_file(suffix)->life == FileLife::intermediate) {
      EXPECT_FALSE(kept.count(suffix)) << suffix << " survived the build";
    } else if (!level_3_only) {
      EXPECT_TRUE(kept.count(suffix)) << suffix << " went with the staging area";
    }
  }
  // The other direction: the build may leave nothing that the steps above did not write, with
  // CHARTAB_SUFFIX as the one exception.
  for (const std::string& suffix : kept)
    EXPECT_TRUE(written.count(suffix) || suffix == CHARTAB_SUFFIX) << suffix;
}

}  // namespace
