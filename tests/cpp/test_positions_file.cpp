// Word positions at inversion levels 1 (the file codes the counts), 2 and 3
// (paragraphs), over real text: every posting's positions decode to those
// that the collection's own word parsing gives over the decoded document;
// a file written in several passes is the one written in one; a damaged
// file, or one of another inverted file, is a FatalExit naming it.
#include "src/invert/positions_file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/le_io.h"
#include "lib/messages.h"
#include "src/collection/files.h"
#include "src/collection/words.h"
#include "src/invert/inversion_pass1.h"
#include "src/query/collection_index.h"
#include "src/query/phrase.h"
#include "src/query/query_terms.h"
#include "src/text/text_reader.h"
#include "tests/cpp/test_support.h"

namespace {

using namespace qv;

// Some 300 KB of the corpora, blank lines turned into paragraph ends so
// that level 3 has several paragraphs to a document.
std::vector<std::string> documents() {
  std::vector<std::string> docs;
  size_t bytes = 0;
  for (std::string& d : qv_test::corpus_documents()) {
    for (size_t at = d.find("\n\n"); at != std::string::npos; at = d.find("\n\n", at + 2)) d[at] = '\x03';
    bytes += d.size();
    docs.push_back(std::move(d));
    if (bytes > 300000) break;
  }
  return docs;
}

// Builds the collection "c" in `d` at `level`, stemmed, with the commands.
void build(const std::string& d, int level, const std::vector<std::string>& docs) {
  const std::string source = d + "/src";
  std::string text;
  for (size_t i = 0; i < docs.size(); i++) text += (i ? "\x02" : "") + docs[i];
  qv_test::write_file(source, text);
  const std::string lv = "-" + std::to_string(level);
  struct Step {
    int (*command)(int, char**);
    std::vector<std::string> args;
  } runs[] = {
      {qv_passes_main, {"qv_passes", "-d", d, "-f", "c", lv, "-s", "3", "-t", "10", "-T1", "-I1", source}},
      {qv_perf_hash_build_main, {"qv_perf_hash_build", "-d", d, "-f", "c"}},
      {qv_compression_dict_main, {"qv_compression_dict", "-d", d, "-f", "c", "-S"}},
      {qv_passes_main, {"qv_passes", "-d", d, "-f", "c", lv, "-t", "10", "-T2", "-I2", source}},
      {qv_weights_build_main, {"qv_weights_build", "-d", d, "-f", "c", "-b", "6"}},
      {qv_invf_dict_main, {"qv_invf_dict", "-d", d, "-f", "c", "-b", "4096"}},
  };
  for (Step& step : runs) {
    if (level == 1 && step.command == qv_weights_build_main) continue;
    qv_test::CommandResult r = qv_test::run_command(step.command, step.args);
    ASSERT_EQ(r.status, 0) << step.args[0] << ": " << r.message;
  }
  set_basepath(nullptr);
  qv_test::write_file(d + "/c" + CHARTAB_SUFFIX,
                      std::string(reinterpret_cast<const char*>(getAllowedCharacters()), 256));
}

// stem -> (document -> its positions), from the decoded text.
using Expected = std::map<std::string, std::map<uint32_t, std::vector<uint32_t>>>;

Expected positions_from_text(const std::string& dir, const CollectionIndex& index) {
  Expected expected;
  TextReader text(dir, "c");
  uint32_t doc = 0;
  std::vector<std::string> stems;
  const auto add = [&](const unsigned char* p, size_t n) {
    doc++;
    stems.clear();
    index.stems_of(std::string_view(reinterpret_cast<const char*>(p), n), &stems);
    for (uint32_t at = 0; at < stems.size(); at++) expected[stems[at]][doc].push_back(at);
    return true;
  };
  for (uint32_t d = 1; d <= text.documents(); d++) {
    const std::string document = text.document(d);
    const auto* p = reinterpret_cast<const unsigned char*>(document.data());
    if (index.level() == 3)
      for_each_paragraph(p, document.size(), add);
    else
      add(p, document.size());
  }
  EXPECT_EQ(doc, index.num_of_docs());
  return expected;
}

class PositionLevels : public testing::TestWithParam<int> {};

TEST_P(PositionLevels, EveryPostingDecodesToThePositionsOfItsDocument) {
  const std::vector<std::string> docs = documents();
  ASSERT_FALSE(docs.empty()) << "no corpora";
  qv_test::TempDir dir;
  build(dir.path(), GetParam(), docs);
  const std::string path = dir.file("c") + INVF_POSITIONS_SUFFIX;
  {
    CollectionIndex without(dir.path(), "c");
    EXPECT_EQ(without.positions(), nullptr);
    EXPECT_THROW(phrase_postings(without, "the file"), QueryError);
  }
  write_positions_file(dir.path(), "c");
  const std::string whole = qv_test::read_file(path);
  // On several threads, and with a budget of a fifth of the lists (several
  // passes): the same bytes.
  write_positions_file(dir.path(), "c", 4);
  EXPECT_EQ(qv_test::read_file(path), whole);
  write_positions_file(dir.path(), "c", 3, le::get_u64(qv_test::bytes(whole) + 32) / 5);
  EXPECT_EQ(qv_test::read_file(path), whole);

  CollectionIndex index(dir.path(), "c");
  const PositionsFile* positions = index.positions();
  ASSERT_NE(positions, nullptr);
  EXPECT_EQ(index.positions(), positions);
  const Expected expected = positions_from_text(dir.path(), index);
  EXPECT_EQ(expected.size(), le::get_u32(qv_test::bytes(whole) + 8));
  std::vector<uint32_t> got;
  XBuffer<unsigned char> bytes;
  uint64_t occurrences = 0, leaps = 0;
  for (const auto& [stem, in_docs] : expected) {
    blocked_stem entry;
    ASSERT_TRUE(index.lookup_stem(stem, &entry)) << stem;
    ASSERT_EQ(entry.fcnt, in_docs.size()) << stem;
    InvfListReader list = index.read_list(entry, &bytes);
    PositionListReader reader = positions->list(entry.ordinal, entry.fcnt);
    uint32_t doc, freq;
    auto want = in_docs.begin();
    std::vector<uint32_t> freqs;
    std::vector<const std::vector<uint32_t>*> wanted;
    while (list.next(&doc, &freq)) {
      ASSERT_EQ(doc, want->first) << stem;
      const uint32_t count = reader.next(freq, &got);
      ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + count), want->second) << stem << " in " << doc;
      occurrences += count;
      freqs.push_back(freq);
      wanted.push_back(&want->second);
      ++want;
    }
    EXPECT_LT(reader.bits_left(), 8u) << stem;
    // A leap to each block, last first, lands on its first posting.
    ASSERT_EQ(reader.blocks(), (entry.fcnt - 1) / POSITIONS_BLOCK_POSTINGS + 1) << stem;
    for (uint32_t b = reader.blocks(); b-- > 0;) {
      reader.seek_block(b);
      const uint32_t first = b * POSITIONS_BLOCK_POSTINGS;
      const uint32_t count = reader.next(freqs[first], &got);
      ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + count), *wanted[first])
          << stem << " block " << b;
    }
    leaps += reader.blocks() - 1;
  }
  EXPECT_GT(occurrences, 40000u);
  EXPECT_GT(leaps, 20u);
}

INSTANTIATE_TEST_SUITE_P(Levels, PositionLevels, testing::Values(1, 2, 3));

// A small collection's positions file and the index to read it with.
class DamagedPositions : public testing::Test {
 protected:
  void SetUp() override {
    build(dir_.path(), 2, {"the cat sat on the mat", "a cat, a hat and the cat", "on the mat the cat"});
    write_positions_file(dir_.path(), "c");
    path_ = dir_.file("c") + INVF_POSITIONS_SUFFIX;
    good_ = qv_test::read_file(path_);
  }

  // The message of the FatalExit that reading `bytes` as the file gives,
  // with every list decoded; "" when there is none.
  std::string failure(const std::string& bytes) {
    qv_test::write_file(path_, bytes);
    QuietErrors quiet;
    try {
      CollectionIndex index(dir_.path(), "c");
      for (const char* phrase : {"the cat", "cat sat on the mat", "a hat"}) phrase_postings(index, phrase);
      return "";
    } catch (const FatalExit& e) {
      return e.message;
    }
  }

  static void fix_checksum(std::string* bytes) {
    auto* p = reinterpret_cast<unsigned char*>(bytes->data());
    le::put_u64(p + 40, skip_checksum(p + POSITIONS_HEADER_BYTES, bytes->size() - POSITIONS_HEADER_BYTES));
  }

  qv_test::TempDir dir_;
  std::string path_, good_;
};

TEST_F(DamagedPositions, AreRefusedNamingTheFile) {
  ASSERT_EQ(failure(good_), "");
  const uint64_t list_bytes = le::get_u64(qv_test::bytes(good_) + 32);
  struct Case {
    const char* name;
    std::string bytes;
    bool checksum_fixed;
  };
  std::vector<Case> cases;
  cases.push_back({"short", good_.substr(0, 20), false});
  cases.push_back({"cut", good_.substr(0, good_.size() - 1), false});
  cases.push_back({"longer", good_ + '\0', false});
  std::string magic = good_;
  magic[3] = 'x';
  cases.push_back({"magic", magic, false});
  std::string version = good_;
  version[4] = 1;  // the version before block starts
  cases.push_back({"version", version, false});
  for (size_t field : {8, 12, 16, 20, 24}) {
    std::string other = good_;
    other[field] ^= 1;
    cases.push_back({"another inverted file", other, false});
  }
  std::string flipped = good_;
  flipped[POSITIONS_HEADER_BYTES + 1] ^= 0x10;
  cases.push_back({"a list byte", flipped, false});
  std::string lists = good_;
  le::put_u64(reinterpret_cast<unsigned char*>(lists.data()) + 32, list_bytes - 1);
  cases.push_back({"list bytes", lists, true});
  std::string lengths = good_;
  lengths[POSITIONS_HEADER_BYTES + list_bytes] ^= 0x40;
  cases.push_back({"a length", lengths, true});
  std::string zeros = good_;
  for (size_t i = POSITIONS_HEADER_BYTES; i < POSITIONS_HEADER_BYTES + list_bytes; i++) zeros[i] = 0;
  cases.push_back({"lists of zeros", zeros, true});
  for (Case& c : cases) {
    if (c.checksum_fixed) fix_checksum(&c.bytes);
    const std::string message = failure(c.bytes);
    EXPECT_NE(message.find(path_), std::string::npos) << c.name << ": " << message;
  }
  // A file of another collection, whole and unchanged.
  qv_test::TempDir other;
  build(other.path(), 2, {"the cat sat on the mat", "a cat, a hat and the dog"});
  write_positions_file(other.path(), "c");
  EXPECT_NE(failure(qv_test::read_file(other.file("c") + INVF_POSITIONS_SUFFIX)).find("another inverted file"),
            std::string::npos);
}

// A text whose words, read with another character table, are not those of
// the dictionary: no file, on one thread or several.
TEST_F(DamagedPositions, AWriterRefusesWordsThatAreNotTheDictionarys) {
  const std::string chartab_path = dir_.file("c") + CHARTAB_SUFFIX;
  const std::string table = qv_test::read_file(chartab_path);
  std::string wider = table, narrower = table;
  wider[','] = 1;  // "cat," is a word the dictionary lacks
  narrower['h'] = 0;  // "the" and "hat" fall apart, and the counts with them
  for (const auto& [changed, what] : {std::pair{wider, "a stem that is not in"},
                                      std::pair{narrower, "a stem that is not in"}}) {
    qv_test::write_file(chartab_path, changed);
    for (unsigned threads : {1u, 4u}) {
      QuietErrors quiet;
      try {
        write_positions_file(dir_.path(), "c", threads);
        ADD_FAILURE() << "no failure";
      } catch (const FatalExit& e) {
        EXPECT_NE(e.message.find(what), std::string::npos) << e.message;
        EXPECT_NE(e.message.find(".invf.dict"), std::string::npos) << e.message;
      }
    }
  }
  qv_test::write_file(chartab_path, table);
}

TEST_F(DamagedPositions, FailOnEveryUseOnceTheyFailed) {
  qv_test::write_file(path_, good_.substr(0, 30));
  CollectionIndex index(dir_.path(), "c");
  QuietErrors quiet;
  EXPECT_THROW(index.positions(), FatalExit);
  EXPECT_THROW(index.positions(), FatalExit);
}

}  // namespace
