// The second inversion pass and the inverted file: every list decoded and
// compared with an inversion made here from the source, the same file
// whatever the chunking, level-3 paragraphs, weights, the empty collection,
// the format's reader on damaged lists, documents that differ from the
// first run, damaged inputs, the temporary files, and the 32-bit limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/perf_hash.h"
#include "src/invert/inversion_pass1.h"
#include "src/invert/inverted_file.h"
#include "src/collection/files.h"
#include "src/invert/stem_dict.h"
#include "src/collection/word_rule.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;
namespace fs = std::filesystem;

namespace {

const char kName[] = "c";

struct Posting {
  uint32_t doc, freq;
  bool operator==(const Posting&) const = default;
};
// Stem bytes to postings; std::string orders bytes as unsigned values, a
// prefix first, which is the dictionary's order.
using Inversion = std::map<std::string, std::vector<Posting>>;

// The documents as the driver delivers them: the pieces between
// separators, but none after a final separator.
std::vector<std::string> documents_of(const std::string& source) {
  std::vector<std::string> docs;
  size_t start = 0;
  for (;;) {
    size_t sep = source.find('\x02', start);
    if (sep == std::string::npos) break;
    docs.push_back(source.substr(start, sep - start));
    start = sep + 1;
  }
  if (start < source.size()) docs.push_back(source.substr(start));
  return docs;
}

// The units of the inverted file within one document.
std::vector<std::string> units_of(const std::string& doc, int level) {
  if (level != 3) return {doc};
  std::vector<std::string> paragraphs;
  size_t start = 0;
  while (start < doc.size()) {
    size_t mark = doc.find('\x03', start);
    size_t next = mark == std::string::npos ? doc.size() : mark + 1;
    paragraphs.push_back(doc.substr(start, next - start));
    start = next;
  }
  return paragraphs;
}

// The inversion of `source`, made with the library's own word parser and
// stemmer; `paragraphs` gets the units of each source document.
Inversion invert(const std::string& source, int level, int method,
                 std::vector<uint32_t>* paragraphs = nullptr, uint32_t* documents = nullptr) {
  Inversion inv;
  uint32_t doc = 0;
  for (const std::string& d : documents_of(source)) {
    std::vector<std::string> units = units_of(d, level);
    if (paragraphs) paragraphs->push_back(static_cast<uint32_t>(units.size()));
    for (const std::string& unit : units) {
      doc++;
      std::map<std::string, uint32_t> counts;
      for_each_stem_word(reinterpret_cast<const unsigned char*>(unit.data()), unit.size(), method,
                         [&](const unsigned char* stem) {
                           if (stem[0] != 0) counts[std::string(str255_view(stem))]++;
                         });
      for (const auto& [stem, n] : counts) inv[stem].push_back({doc, level == 1 ? 1u : n});
    }
  }
  if (documents) *documents = doc;
  return inv;
}

// The index of a built collection, decoded with the format's reader, after
// checking the header and the list index against the dictionary.
struct BuiltIndex {
  uint32_t N = 0;
  invf_file_header header{};
  Inversion lists;
};

void read_index(const std::string& dir, BuiltIndex* out) {
  const std::string base = dir + "/" + kName;
  const std::string dict_path = base + ".invf.dict", invf_path = base + ".invf",
                    idx_path = base + ".invf.idx";
  FilePtr dict_file(open_named_file(dict_path.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
  StemDictReader dict(dict_file.get(), dict_path.c_str());
  const uint32_t S = dict.header().dict_size;
  out->N = dict.header().num_of_docs;

  FilePtr invf(open_named_file(invf_path.c_str(), "rb", MAGIC_INVF, MAGIC_FATAL));
  read_invf_file_header(invf.get(), invf_path.c_str(), &out->header);
  FilePtr idx(open_named_file(idx_path.c_str(), "rb", MAGIC_INVF_IDX, MAGIC_FATAL));
  XBuffer<uint32_t> offsets;
  read_invf_index(idx.get(), idx_path.c_str(), S, &offsets,
                  static_cast<int64_t>(fs::file_size(invf_path)));
  ASSERT_EQ(out->header.no_of_words, S);
  for (uint32_t p : out->header.params) ASSERT_EQ(p, 0u);

  uint64_t postings = 0;
  XBuffer<unsigned char> bytes;
  while (dict.next()) {
    const uint32_t k = dict.ordinal();
    read_invf_list_bytes(invf.get(), invf_path.c_str(), offsets[k], offsets[k + 1], &bytes);
    InvfListReader list(bytes.get(), bytes.size(), out->N, dict.fcnt(), out->header.InvfLevel,
                        invf_path.c_str());
    std::vector<Posting>& got = out->lists[std::string(str255_view(dict.stem()))];
    uint32_t doc, freq;
    uint64_t occurrences = 0;
    while (list.next(&doc, &freq)) {
      got.push_back({doc, freq});
      occurrences += freq;
    }
    ASSERT_EQ(got.size(), dict.fcnt()) << "stem " << k;
    if (out->header.InvfLevel > 1) {
      ASSERT_EQ(occurrences, dict.wcnt()) << "stem " << k;
    }
    postings += dict.fcnt();
  }
  ASSERT_EQ(out->header.no_of_ptrs, postings);
}

testing::AssertionResult same_inversion(const Inversion& want, const Inversion& got) {
  if (want.size() != got.size())
    return testing::AssertionFailure() << want.size() << " stems expected, " << got.size()
                                       << " built";
  for (auto w = want.begin(), g = got.begin(); w != want.end(); ++w, ++g) {
    if (w->first != g->first)
      return testing::AssertionFailure() << "stem \"" << w->first << "\" expected, \"" << g->first
                                         << "\" built";
    if (w->second != g->second) {
      size_t i = 0;
      while (i < w->second.size() && i < g->second.size() && w->second[i] == g->second[i]) i++;
      auto show = [](const std::vector<Posting>& v, size_t i) {
        return i < v.size() ? "(" + std::to_string(v[i].doc) + "," + std::to_string(v[i].freq) + ")"
                            : std::string("end");
      };
      return testing::AssertionFailure() << "stem \"" << w->first << "\" posting " << i << ": "
                                         << show(w->second, i) << " expected, "
                                         << show(g->second, i) << " built";
    }
  }
  return testing::AssertionSuccess();
}

// Real text: the Python library's modules cut into documents of 40 lines,
// with a paragraph mark at each blank line; empty when they are not found.
std::string stdlib_source(size_t max_bytes) {
  const std::string dir = python_stdlib_dir();
  if (dir.empty()) return "";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".py") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  std::string source;
  for (const std::string& f : files) {
    std::string text = read_file(f);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = pos;
      for (int line = 0; line < 40 && end < text.size(); line++) {
        size_t nl = text.find('\n', end);
        end = nl == std::string::npos ? text.size() : nl + 1;
      }
      std::string doc = text.substr(pos, end - pos);
      for (size_t at = 0; (at = doc.find("\n\n", at)) != std::string::npos; at += 3)
        doc.replace(at, 2, "\n\x03\n");
      if (!source.empty()) source += '\x02';
      source += doc;
      pos = end;
    }
    if (source.size() >= max_bytes) break;
  }
  return source;
}

std::vector<std::string> corpora() {
  std::vector<std::string> found;
  const fs::path dir = qv_test::corpora_dir();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".src") found.push_back(e.path().string());
  std::sort(found.begin(), found.end());
  return found;
}

// Names the pass leaves in the directory other than the collection's files.
std::vector<std::string> temporaries_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.find(".state.") != std::string::npos || n.find(".chunks.") != std::string::npos)
      names.push_back(n);
  }
  return names;
}

class IvfPass2 : public testing::Test {
 protected:
  void TearDown() override {
    set_basepath(nullptr);
    setAllowedCharacters(allowedchars_alphanumeric);
    msg_prefix = "";  // the commands leave their argv[0] behind
  }

  std::string write_source(const std::string& text, const char* name = "source") {
    std::string path = dir_.file(name);
    write_file(path, text);
    return path;
  }

  CommandResult passes(const std::vector<std::string>& options, const std::string& source_path) {
    std::vector<std::string> args{"qv_passes", "-f", kName, "-d", dir_.path()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(source_path);
    return run_command(qv_passes_main, args);
  }

  // The first run and the perfect hash; fails the test when either fails.
  // `chunks` gets the number of chunks the first pass wrote.
  void first_run(const std::string& source_path, int level, int method, const char* memory,
                 bool text_pass = false, int* chunks = nullptr) {
    std::vector<std::string> options{"-" + std::to_string(level), "-m", memory, "-s",
                                     std::to_string(method), "-I1"};
    if (text_pass) options.push_back("-T1");
    CommandResult r = passes(options, source_path);
    ASSERT_EQ(r.status, 0) << r.message << r.err;
    if (chunks) {
      size_t at = r.err.find("Chunks written      : ");
      ASSERT_NE(at, std::string::npos) << r.err;
      *chunks = std::stoi(r.err.substr(at + 22));
    }
    r = run_command(qv_perf_hash_build_main,
                    {"qv_perf_hash_build", "-f", kName, "-d", dir_.path()});
    ASSERT_EQ(r.status, 0) << r.message << r.err;
  }

  CommandResult second_run(const std::string& source_path, int level, int chunk_limit,
                           std::vector<std::string> extra = {}) {
    std::vector<std::string> options{"-" + std::to_string(level), "-c",
                                     std::to_string(chunk_limit), "-I2"};
    options.insert(options.end(), extra.begin(), extra.end());
    return passes(options, source_path);
  }

  // Builds the collection at `level` and checks every list against the
  // inversion made here.
  void build_and_check(const std::string& source, int level, int method, const char* memory,
                       int chunk_limit, std::vector<std::string> extra = {}) {
    fs::remove(file(".invf.paragraph"));
    std::string path = write_source(source);
    ASSERT_NO_FATAL_FAILURE(first_run(path, level, method, memory));
    CommandResult r = second_run(path, level, chunk_limit, std::move(extra));
    ASSERT_EQ(r.status, 0) << r.message << r.err;
    std::vector<uint32_t> paragraphs;
    uint32_t documents = 0;
    Inversion want = invert(source, level, method, &paragraphs, &documents);
    BuiltIndex built;
    ASSERT_NO_FATAL_FAILURE(read_index(dir_.path(), &built));
    EXPECT_EQ(built.N, documents);
    EXPECT_EQ(built.header.InvfLevel, static_cast<uint32_t>(level));
    EXPECT_TRUE(same_inversion(want, built.lists));
    if (level == 3) {
      EXPECT_EQ(paragraph_counts(), paragraphs);
    }
    EXPECT_EQ(file_exists(file(".invf.paragraph")), level == 3);
    EXPECT_TRUE(temporaries_in(dir_.path()).empty());
  }

  std::vector<uint32_t> paragraph_counts() {
    std::string bytes = read_file(file(".invf.paragraph"));
    EXPECT_GE(bytes.size(), 4u);
    le::Reader r(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(r.u32(), MAGIC_INVF_PARAGRAPH);
    std::vector<uint32_t> counts;
    while (r.remaining() >= 4) counts.push_back(r.u32());
    return counts;
  }

  std::string file(const char* suffix) const { return dir_.path() + "/" + kName + suffix; }

  TempDir dir_;
};

// ---- real text, against the inversion made here ----------------------------------------

struct InversionCase {
  int level;
  int method;
  bool labels;  // the class-label character table
};

class IvfPass2RealText : public IvfPass2, public testing::WithParamInterface<InversionCase> {};

TEST_P(IvfPass2RealText, EveryListMatchesTheSource) {
  const InversionCase& c = GetParam();
  std::string source = stdlib_source(1500000);
  if (source.empty()) GTEST_SKIP() << "no Python library sources";
  if (c.labels) {
    setAllowedCharacters(allowedchars_semicolon);
    // Labels are separated by ";", and blanks stay inside them.
    for (size_t i = 0; i < source.size(); i++)
      if (source[i] == '\n') source[i] = ';';
  }
  // A small buffer: many chunks, merged in groups as a build does.
  build_and_check(source, c.level, c.method, "0.01", 3);
}

INSTANTIATE_TEST_SUITE_P(LevelsMethodsTables, IvfPass2RealText,
                         testing::Values(InversionCase{1, 1, false}, InversionCase{1, 3, false},
                                         InversionCase{2, 1, false}, InversionCase{2, 3, false},
                                         InversionCase{3, 1, false}, InversionCase{3, 3, false},
                                         InversionCase{2, 3, true}, InversionCase{3, 1, true}),
                         [](const testing::TestParamInfo<InversionCase>& info) {
                           return "Level" + std::to_string(info.param.level) + "Method" +
                                  std::to_string(info.param.method) +
                                  (info.param.labels ? "Labels" : "");
                         });

TEST_F(IvfPass2, CorporaMatchTheSource) {
  std::vector<std::string> found = corpora();
  if (found.empty()) GTEST_SKIP() << "no corpora";
  for (const std::string& corpus : found) {
    for (int level : {2, 3}) {
      SCOPED_TRACE(corpus + " level " + std::to_string(level));
      build_and_check(read_file(corpus), level, 3, "0.05", 3);
    }
  }
}

// ---- chunking --------------------------------------------------------------------------

TEST_F(IvfPass2, TheFileIsTheSameWhateverTheChunking) {
  std::string source = stdlib_source(SIZE_MAX);
  if (source.empty()) GTEST_SKIP() << "no Python library sources";
  std::string path = write_source(source);
  for (int level : {1, 2, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    // One chunk.
    ASSERT_NO_FATAL_FAILURE(first_run(path, level, 3, "32", true));
    CommandResult r = second_run(path, level, 0);
    ASSERT_EQ(r.status, 0) << r.message << r.err;
    ASSERT_NE(r.err.find("  Chunks        :          0 bytes"), std::string::npos) << r.err;
    const std::string invf = read_file(file(".invf")), idx = read_file(file(".invf.idx"));

    // Many chunks, merged one by one, in pairs and in fours; on more
    // threads each one by one beside the next, whatever the limit.
    int chunks = 0;
    ASSERT_NO_FATAL_FAILURE(first_run(path, level, 3, "0.01", true, &chunks));
    EXPECT_GE(chunks, 8) << "too few chunks to tell";
    for (auto [limit, threads] : {std::pair{0, 1}, {1, 1}, {3, 1}, {0, 4}, {3, 4}}) {
      SCOPED_TRACE("-c " + std::to_string(limit) + " -j " + std::to_string(threads));
      r = second_run(path, level, limit, {"-j", std::to_string(threads)});
      ASSERT_EQ(r.status, 0) << r.message << r.err;
      EXPECT_TRUE(read_file(file(".invf")) == invf);
      EXPECT_TRUE(read_file(file(".invf.idx")) == idx);
      const bool on_disk = limit > 0 && threads == 1;
      EXPECT_EQ(r.err.find("  Chunks        :          0 bytes") == std::string::npos, on_disk);
    }
  }
}

// On several threads the fronts count each document's stems, and the back
// writes a stem's gap and its whole count at once: counts in unary across
// the writer's 57-bit pieces, beside stems met once, at every level.
TEST_F(IvfPass2, CountedDocumentsOnThreadsMatchTheSource) {
  std::string source;
  uint32_t doc = 0;
  for (int times : {1, 2, 56, 57, 58, 113, 114, 115, 300}) {
    for (int filler = 0; filler < 40; filler++) {
      source += "filler words" + std::string(doc % 7 == 0 ? " rare" : "") + "\x02";
      doc++;
    }
    for (int i = 0; i < times; i++) source += i % 10 == 9 ? "often\x03 " : "often ";
    source += "once\x02";
    doc++;
  }
  for (int level : {1, 2, 3}) {
    std::string built_on_one;
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE("level " + std::to_string(level) + " -j " + threads);
      // A small buffer: chunks end inside the fronts' batches.
      build_and_check(source, level, 0, "0.002", 3, {"-j", threads});
      if (built_on_one.empty()) {
        built_on_one = read_file(file(".invf"));
      } else {
        EXPECT_TRUE(read_file(file(".invf")) == built_on_one);
      }
    }
  }
}

// ---- small collections ------------------------------------------------------------------

TEST_F(IvfPass2, CountsAreUnaryInTheChunkAndGammaInTheFile) {
  // One document: "cat" three times, "dog" once. N = 1 and f = 1 give b = 1,
  // so the gap 1 is the single bit 1; gamma(3) is 011 and gamma(1) is 1.
  struct Case {
    int level;
    std::vector<unsigned char> lists;  // the bytes after the header
  };
  for (const Case& c : {Case{1, {0x80, 0x80}}, Case{2, {0xB0, 0xC0}}}) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    std::string path = write_source("cat dog cat cat");
    ASSERT_NO_FATAL_FAILURE(first_run(path, c.level, 0, "1"));
    CommandResult r = second_run(path, c.level, 0);
    ASSERT_EQ(r.status, 0) << r.message << r.err;
    std::string invf = read_file(file(".invf"));
    ASSERT_EQ(invf.size(), INVF_LISTS_OFFSET + c.lists.size());
    EXPECT_EQ(invf.substr(INVF_LISTS_OFFSET), std::string(c.lists.begin(), c.lists.end()));
    le::Reader h(reinterpret_cast<const unsigned char*>(invf.data()), INVF_LISTS_OFFSET);
    EXPECT_EQ(h.u32(), MAGIC_INVF);
    EXPECT_EQ(h.u32(), 2u);  // no_of_words
    EXPECT_EQ(h.u32(), 2u);  // no_of_ptrs
    h.skip(4 * 17);
    EXPECT_EQ(h.u32(), static_cast<uint32_t>(c.level));
    std::string idx = read_file(file(".invf.idx"));
    le::Reader x(reinterpret_cast<const unsigned char*>(idx.data()), idx.size());
    EXPECT_EQ(x.u32(), MAGIC_INVF_IDX);
    EXPECT_EQ(x.u32(), 84u);
    EXPECT_EQ(x.u32(), 85u);
    EXPECT_EQ(x.u32(), 86u);
    EXPECT_EQ(x.remaining(), 0u);
  }
}

TEST_F(IvfPass2, EmptyCollections) {
  // No documents at all, and documents without a word: no stems either way.
  for (const char* text : {"", "\x02--\x02 ;; \x02"}) {
    for (int level : {1, 2, 3}) {
      SCOPED_TRACE(std::string("\"") + text + "\" level " + std::to_string(level));
      std::string path = write_source(text);
      ASSERT_NO_FATAL_FAILURE(first_run(path, level, 3, "1"));
      CommandResult r = second_run(path, level, 3);
      ASSERT_EQ(r.status, 0) << r.message << r.err;
      std::string invf = read_file(file(".invf"));
      ASSERT_EQ(invf.size(), 84u);
      le::Reader h(reinterpret_cast<const unsigned char*>(invf.data()), invf.size());
      EXPECT_EQ(h.u32(), MAGIC_INVF);
      EXPECT_EQ(h.u32(), 0u);
      EXPECT_EQ(h.u32(), 0u);
      std::string idx = read_file(file(".invf.idx"));
      std::string want(8, '\0');
      set32(want, 0, MAGIC_INVF_IDX);
      set32(want, 4, 84);
      EXPECT_TRUE(idx == want);
      EXPECT_TRUE(temporaries_in(dir_.path()).empty());
    }
  }
}

TEST_F(IvfPass2, ParagraphsAreTheDocumentsAtLevelThree) {
  // Two paragraphs, an empty document, a closing mark that starts no
  // paragraph, and one without a mark; "every" is in each paragraph (f = N).
  const std::string source =
      "every cat\x03" "every dog\x02\x02" "every eel\x03\x02" "every fox fox";
  build_and_check(source, 3, 0, "1", 0);
  EXPECT_EQ(paragraph_counts(), (std::vector<uint32_t>{2, 0, 1, 1}));
  BuiltIndex built;
  ASSERT_NO_FATAL_FAILURE(read_index(dir_.path(), &built));
  EXPECT_EQ(built.N, 4u);
  EXPECT_EQ(built.lists["every"], (std::vector<Posting>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
  EXPECT_EQ(built.lists["fox"], (std::vector<Posting>{{4, 2}}));
}

TEST_F(IvfPass2, WeightsAreTheSumOfSquaredTermWeights) {
  std::string source = stdlib_source(200000);
  if (source.empty()) source = "a b b c\x02" "b c d\x02\x02" "a a a d e";
  std::string path = write_source(source);
  ASSERT_NO_FATAL_FAILURE(first_run(path, 2, 3, "0.01"));
  // On several threads the fronts sum the weights; the file is the same.
  CommandResult r = second_run(path, 2, 3, {"-W", "-j", "4"});
  ASSERT_EQ(r.status, 0) << r.message << r.err;
  const std::string on_threads = read_file(file(".weight"));
  r = second_run(path, 2, 3, {"-W"});
  ASSERT_EQ(r.status, 0) << r.message << r.err;

  // idf = ln N - ln f; each document adds (count x idf)^2 in single precision,
  // its stems in ordinal order.
  uint32_t N = 0;
  Inversion inv = invert(source, 2, 3, nullptr, &N);
  std::map<std::string, float> idf;
  for (const auto& [stem, list] : inv)
    idf[stem] = static_cast<float>(std::log(static_cast<double>(N)) - std::log(list.size()));
  std::vector<float> want(N, 0.0f);
  for (const auto& [stem, list] : inv)
    for (const Posting& p : list) {
      float term = static_cast<float>(p.freq) * idf[stem];
      want[p.doc - 1] += term * term;
    }
  std::string bytes = read_file(file(".weight"));
  EXPECT_TRUE(bytes == on_threads);
  ASSERT_EQ(bytes.size(), 4 + 4 * size_t{N});
  le::Reader w(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EXPECT_EQ(w.u32(), MAGIC_WEIGHTS);
  for (uint32_t d = 0; d < N; d++) ASSERT_FLOAT_EQ(w.f32(), want[d]) << "document " << d + 1;

  // Without -W a ".weight" left from before goes.
  r = second_run(path, 2, 3);
  ASSERT_EQ(r.status, 0) << r.message << r.err;
  EXPECT_FALSE(file_exists(file(".weight")));
}

// ---- the list reader --------------------------------------------------------------------

class InvfFormat : public testing::Test {
 protected:
  void SetUp() override { msg_prefix = ""; }
};

TEST_F(InvfFormat, DamagedListsAreFatalAndNameTheFile) {
  // N = 10, f = 2, b = BIO_Bblock_Init(10, 2) = 3 at level 2. Documents 2 and
  // 5: gap 2 = "1" + binary(2, 3) "10", gamma(1) "1"; gap 3 = "1" + "11",
  // gamma(2) "010"; 1101 111010 padded: 0xDE 0x80.
  const std::vector<unsigned char> good = {0xDE, 0x80};
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    uint32_t N, f;
    const char* what;
  };
  const Case cases[] = {
      {"truncated", {0xDE}, 10, 2, "past the end"},
      {"empty", {}, 10, 1, "past the end"},
      {"trailing byte", {0xDE, 0x80, 0x00}, 10, 2, "after the last posting"},
      // N = 2, f = 2: b = 1, and the gap 001 is document 3.
      {"beyond N", {0x20}, 2, 2, "beyond the collection"},
      {"all zeros", {0x00, 0x00, 0x00}, 10, 2, "past the end"},
      {"f above N", {0xDE, 0x80}, 1, 2, "cannot be read"},
  };
  {
    InvfListReader r(good.data(), good.size(), 10, 2, 2, "x.invf");
    uint32_t doc, freq;
    ASSERT_TRUE(r.next(&doc, &freq));
    EXPECT_EQ(doc, 2u);
    EXPECT_EQ(freq, 1u);
    ASSERT_TRUE(r.next(&doc, &freq));
    EXPECT_EQ(doc, 5u);
    EXPECT_EQ(freq, 2u);
    EXPECT_FALSE(r.next(&doc, &freq));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    try {
      InvfListReader r(c.bytes.data(), c.bytes.size(), c.N, c.f, 2, "x.invf");
      uint32_t doc, freq;
      while (r.next(&doc, &freq)) {
      }
      testing::internal::GetCapturedStderr();
      ADD_FAILURE() << "no error";
    } catch (const FatalExit& e) {
      testing::internal::GetCapturedStderr();
      EXPECT_NE(e.message.find("x.invf"), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(c.what), std::string::npos) << e.message;
    }
  }
}

TEST_F(InvfFormat, DamagedIndexesAreFatal) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<uint32_t> offsets;
    const char* what;
  };
  const Case cases[] = {
      {"too few", {84, 90}, "holds"},
      {"first not 84", {80, 90, 95}, "does not start"},
      {"decreasing", {84, 90, 88}, "smaller"},
      {"wrong end", {84, 90, 95}, "ends its lists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(4 * c.offsets.size(), '\0');
    for (size_t i = 0; i < c.offsets.size(); i++)
      set32(bytes, 4 * i, c.offsets[i]);
    std::string path = dir.file("i");
    write_file(path, bytes);
    FilePtr f(std::fopen(path.c_str(), "rb"));
    XBuffer<uint32_t> offsets;
    testing::internal::CaptureStderr();
    try {
      read_invf_index(f.get(), path.c_str(), 2, &offsets, 96);
      testing::internal::GetCapturedStderr();
      ADD_FAILURE() << "no error";
    } catch (const FatalExit& e) {
      testing::internal::GetCapturedStderr();
      EXPECT_NE(e.message.find(path), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(c.what), std::string::npos) << e.message;
    }
  }
}

// ---- failures -----------------------------------------------------------------------------

TEST_F(IvfPass2, DocumentsThatDifferFromTheFirstRunAreFatal) {
  const std::string first = "alpha beta\x02gamma beta beta\x02" "delta\x02" "alpha epsilon";
  struct Case {
    const char* name;
    std::string second;
    const char* message;
  };
  const Case cases[] = {
      {"fewer documents", "alpha beta\x02gamma beta beta\x02" "delta",
       "The input ended after 3 of the 4 documents"},
      {"more documents", first + "\x02zeta", "The number of docs in the current chunk is 0"},
      {"a word more", "alpha beta\x02gamma beta beta beta\x02" "delta\x02" "alpha epsilon",
       "does not match the counts"},
      {"a word less", "alpha beta\x02gamma beta\x02" "delta\x02" "alpha epsilon",
       "does not match the counts"},
      {"a word moved", "alpha beta\x02gamma beta beta\x02" "delta alpha\x02" "epsilon",
       "does not match the counts"},
      // Wherever "omega" hashes, that stem gets an occurrence too many.
      {"an unknown word", "alpha beta\x02gamma beta beta omega\x02" "delta\x02" "alpha epsilon",
       "does not match the counts"},
  };
  for (auto [limit, threads] : {std::pair{0, "1"}, {1, "1"}, {1, "4"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " -c " + std::to_string(limit) + " -j " + threads);
      // A tiny buffer puts every document in a chunk of its own.
      ASSERT_NO_FATAL_FAILURE(first_run(write_source(first), 2, 0, "0.000001"));
      CommandResult r = second_run(write_source(c.second, "second"), 2, limit, {"-j", threads});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message << r.err;
      EXPECT_TRUE(temporaries_in(dir_.path()).empty());
    }
  }
}

TEST_F(IvfPass2, MissingInputsFailTheInit) {
  const std::string source = write_source("one two\x02three");
  for (const char* suffix : {".invf.dict", ".invf.dict.hash", ".invf.chunk", ".invf.chunk.trans"}) {
    SCOPED_TRACE(suffix);
    ASSERT_NO_FATAL_FAILURE(first_run(source, 2, 0, "1"));
    fs::remove(file(suffix));
    CommandResult r = second_run(source, 2, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.message.find("Error during init of \"ivf.pass2\""), std::string::npos) << r.message;
    EXPECT_TRUE(temporaries_in(dir_.path()).empty());
  }
}

TEST_F(IvfPass2, DamagedInputsAreFatalAndNameTheFile) {
  const std::string text = "one two\x02three two\x02" "four five six\x02one";
  const std::string source = write_source(text);
  struct Case {
    const char* name;
    const char* suffix;
    void (*damage)(std::string& bytes);
    const char* what;
  };
  const Case cases[] = {
      {"chunk file cut", ".invf.chunk", [](std::string& b) { b.resize(9); }, "truncated"},
      {"chunk size too big", ".invf.chunk",
       [](std::string& b) {
         set32(b, 4, 1u << 30);
       },
       "32 bits"},
      {"translation cut", ".invf.chunk.trans", [](std::string& b) { b.resize(4); }, "truncated"},
      {"translation beyond the stems", ".invf.chunk.trans",
       [](std::string& b) { b.replace(4, std::string::npos, b.size() - 4, '\xff'); }, "ordinal"},
      {"a stem in no document", ".invf.dict",
       [](std::string& b) {
         // The first entry's fcnt, after its prefix, length and bytes.
         size_t at = 4 + 36 + 2 + static_cast<unsigned char>(b[4 + 36 + 1]);
         set32(b, at, 0);
       },
       "Corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(first_run(source, 2, 0, "1"));
    std::string bytes = read_file(file(c.suffix));
    c.damage(bytes);
    write_file(file(c.suffix), bytes);
    CommandResult r = second_run(source, 2, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.message.find(file(c.suffix)), std::string::npos) << r.message << r.err;
    EXPECT_NE(r.message.find(c.what), std::string::npos) << r.message << r.err;
    EXPECT_TRUE(temporaries_in(dir_.path()).empty());
  }
}

TEST_F(IvfPass2, TemporaryFilesNeverFollowWhatIsThere) {
  const std::string text = "one two\x02three two\x02" "four five six\x02one";
  const std::string source = write_source(text);
  ASSERT_NO_FATAL_FAILURE(first_run(source, 2, 0, "0.000001"));
  CommandResult r = second_run(source, 2, 0);
  ASSERT_EQ(r.status, 0);
  const std::string invf = read_file(file(".invf"));

  // Links at the names the pass would pick first: one to a file of the
  // user's, one to nowhere.
  const std::string pid = std::to_string(getpid());
  const std::string victim = dir_.file("victim");
  write_file(victim, "keep me");
  fs::create_symlink(victim, file((".invf.state." + pid).c_str()));
  fs::create_symlink(dir_.file("nowhere"), file((".chunk.state." + pid).c_str()));
  write_file(file((".chunks." + pid).c_str()), "taken");
  r = second_run(source, 2, 1);
  ASSERT_EQ(r.status, 0) << r.message << r.err;
  EXPECT_TRUE(read_file(file(".invf")) == invf);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(file_exists(dir_.file("nowhere")));
  EXPECT_EQ(read_file(file((".chunks." + pid).c_str())), "taken");
  EXPECT_EQ(temporaries_in(dir_.path()).size(), 3u);  // those three, and nothing of the pass's
}

// A dictionary of `stems` stems that each occur in `f` of `N` documents,
// with its hash function and empty chunk and translation files: enough for
// the pass's initialisation.
void write_large_dictionary(const std::string& base, uint32_t stems, uint32_t N, uint32_t f) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < stems; i++) {
    char word[16];
    std::snprintf(word, sizeof word, "w%07u", i);
    keys.push_back(str255_make(word));
  }
  le::Writer dict;
  dict.u32(MAGIC_STEM_DICT);
  dict.u32(4).u32(stems).u32(stems * 9).u32(stems * 10).u32(0).u32(N).u32(N).u32(0).u32(0);
  std::string prev;
  for (const std::string& k : keys) {
    std::string stem = k.substr(1);
    size_t p = 0;
    while (p < prev.size() && p < stem.size() && prev[p] == stem[p]) p++;
    dict.u8(static_cast<uint8_t>(p)).u8(static_cast<uint8_t>(stem.size() - p));
    dict.raw(stem.data() + p, stem.size() - p).u32(f).u32(f);
    prev = stem;
  }
  write_file(base + ".invf.dict", std::string(dict.bytes().begin(), dict.bytes().end()));

  std::vector<const unsigned char*> ptrs;
  for (const std::string& k : keys)
    ptrs.push_back(reinterpret_cast<const unsigned char*>(k.data()));
  PerfHashPtr phd(gen_hash_func(static_cast<int32_t>(stems), ptrs.data(), 1));
  ASSERT_TRUE(phd);
  FilePtr hash(std::fopen((base + ".invf.dict.hash").c_str(), "wb"));
  ASSERT_TRUE(le::write_u32(hash.get(), MAGIC_HASH));
  ASSERT_GT(write_perf_hash_data(hash.get(), phd.get()), 0);
  hash.reset();

  le::Writer chunk;
  chunk.u32(MAGIC_CHUNK).u32(0).u8(0x80);  // max_mem 0, then the end mark gamma(1)
  write_file(base + ".invf.chunk", std::string(chunk.bytes().begin(), chunk.bytes().end()));
  le::Writer trans;
  trans.u32(MAGIC_CHUNK_TRANS);
  write_file(base + ".invf.chunk.trans", std::string(trans.bytes().begin(), trans.bytes().end()));
}

TEST_F(IvfPass2, AnInvertedFileBeyondItsOffsetsIsRefused) {
  // 3000 stems each in 2^20 of 2^31 - 1 documents: b = 1420, so every
  // posting takes at least 11 bits and a count 1 more, 4.7 GB in all,
  // beyond what 32-bit offsets address. 2^20 of 2^31 - 1 at level 1 is
  // 4.3 GB, also too much; 100 such stems fit (the empty input then ends
  // before the documents the dictionary counts).
  struct Case {
    int level;
    uint32_t stems;
    const char* message;
  };
  for (const Case& c : {Case{2, 3000, "32-bit list offsets"}, Case{1, 3000, "32-bit list offsets"},
                        Case{2, 100, "The input ended after 0 of the 2147483647 documents"}}) {
    SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.stems));
    ASSERT_NO_FATAL_FAILURE(
        write_large_dictionary(dir_.path() + "/" + kName, c.stems, INT32_MAX, 1u << 20));
    CommandResult r = second_run(write_source(""), c.level, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message << r.err;
    EXPECT_TRUE(temporaries_in(dir_.path()).empty());
  }
}

}  // namespace
