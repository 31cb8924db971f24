// The document weights builder (qv_weights_build): exact weights against the
// cosine formula computed here from the postings, the bucket packing of the
// approximate weights, the merged text index, refusals and damaged inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/bitio_m_mem.h"
#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"
#include "src/invert/weights.h"
#include "src/invert/weights_build.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;
namespace fs = std::filesystem;

namespace {

// Floats are written with le::put_f32 and read back with its counterpart in getf, so the byte
// layout of the test files does not hang on how the host stores a float.
void putf(std::string& s, float v) {
  unsigned char b[4];
  le::put_f32(b, v);
  s.append(reinterpret_cast<const char*>(b), 4);
}
// The offset is in bytes and need not be aligned: the value is decoded from raw bytes, which
// matters for the doubles getd reads at 5 and 13 in the approximate file.
float getf(const std::string& s, size_t at) {
  return le::get_f32(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
double getd(const std::string& s, size_t at) {
  return le::get_f64(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
std::string with_magic(uint32_t magic, const std::string& body = "") {
  std::string s;
  put32(s, magic);
  return s + body;
}

// Document numbers count from 1 and must rise strictly within a list, because invf_bytes stores
// the gaps between them.
struct Posting {
  uint32_t doc, f;
};

// The inputs of the builder, as the second inversion and text passes would
// leave them.
struct Collection {
  uint32_t N = 0;  // documents of the inverted file
  uint32_t level = 2;
  uint32_t skip_mode = 0;
  std::map<std::string, std::vector<Posting>> lists;  // bytewise order, as the dictionary's
  std::vector<uint32_t> text_offsets{36};             // D + 1 entries
  std::vector<uint32_t> paragraphs;                   // per text document; none: no file
};

// Builds the stem dictionary from the lists. The header is the magic and nine words, 40 bytes in
// all, with the document count at byte 24, where the damage tests overwrite it. Each entry then
// holds a zero byte, a length byte, the stem, the number of its documents and the total of its
// counts. A stem must therefore be shorter than 256 bytes.
std::string dict_bytes(const Collection& c) {
  std::string body;
  for (const auto& [stem, postings] : c.lists) {
    uint32_t wcnt = 0;
    // The total sums the counts, not the postings: "alpha" with {1, 3} and {4, 1} has 2 documents
    // and 4 occurrences.
    for (const Posting& p : postings) wcnt += p.f;
    body += '\0';  // no front coding needed by the reader's contract
    body += static_cast<char>(stem.size());
    body += stem;
    put32(body, static_cast<uint32_t>(postings.size()));
    put32(body, wcnt);
  }
  std::string s = with_magic(MAGIC_STEM_DICT);
  for (uint32_t v : {4u, static_cast<uint32_t>(c.lists.size()), 0u, 0u, 0u, c.N, c.N, 0u, 0u})
    put32(s, v);
  return s + body;
}

// The lists, coded as the inverted file holds them, and their offsets.
void invf_bytes(const Collection& c, std::string* invf, std::vector<uint32_t>* offsets) {
  // The header needs the total number of postings before any list is coded, hence this separate
  // pass.
  uint32_t ptrs = 0;
  for (const auto& kv : c.lists) ptrs += static_cast<uint32_t>(kv.second.size());
  *invf = with_magic(MAGIC_INVF);
  put32(*invf, static_cast<uint32_t>(c.lists.size()));
  put32(*invf, ptrs);
  put32(*invf, c.skip_mode);
  for (int i = 0; i < 16; i++) put32(*invf, 0);
  put32(*invf, c.level);
  // The header takes 4 + 3 * 4 + 16 * 4 + 4 = 84 bytes, so the first list starts at byte 84. One
  // more offset follows per list, which leaves the end of the last list as the closing entry.
  offsets->assign(1, static_cast<uint32_t>(invf->size()));
  for (const auto& [stem, postings] : c.lists) {
    // The buffer grows with the list, 16 bytes for each posting plus 16 spare, and an empty list
    // would still get a valid buffer.
    std::vector<uint8_t> buf(16 + 16 * postings.size());
    mem_bitio_state bs;
    BIO_Mem_Encode_Start(buf.data(), static_cast<int32_t>(buf.size()), &bs);
    // The block parameter depends on the number of documents and the length of the list, so a
    // reader needs both, from headers that agree with the lists, to decode the gaps.
    uint32_t b = static_cast<uint32_t>(BIO_Bblock_Init(static_cast<int>(c.N),
                                                       static_cast<int>(postings.size())));
    // Starting from 0 makes the first gap the document number itself: documents 1 and 4 are coded
    // as 1 and 3, and no gap is ever 0 while the numbers rise from 1.
    uint32_t prev = 0;
    for (const Posting& p : postings) {
      BIO_Mem_Bblock_Encode(p.doc - prev, b, &bs, nullptr);
      // A level 1 file holds document numbers without counts, which is why no weight can be
      // computed from it.
      if (c.level > 1) BIO_Mem_Gamma_Encode(p.f, &bs, nullptr);
      prev = p.doc;
    }
    BIO_Mem_Encode_Done(&bs);
    // The list ends on a byte boundary: a last byte that has been begun but not filled is counted
    // as a whole one, so the next list starts on a fresh byte.
    size_t n = static_cast<size_t>(bs.Pos - buf.data()) + (bs.Btg != 8 ? 1 : 0);
    invf->append(reinterpret_cast<const char*>(buf.data()), n);
    offsets->push_back(static_cast<uint32_t>(invf->size()));
  }
}

// The header is 4 + 4 + 28 = 36 bytes, and the offset of text document i, counted from 0, stands
// at 36 + 4 * i. The stored count is one less than the number of offsets, the last of which is the
// end of the text.
std::string text_idx_bytes(const Collection& c) {
  std::string s = with_magic(MAGIC_TEXT_IDX);
  put32(s, static_cast<uint32_t>(c.text_offsets.size() - 1));
  s += std::string(28, '\0');
  for (uint32_t o : c.text_offsets) put32(s, o);
  return s;
}

// W_d^2 = sum over the stems t of d of (f_dt ln(N / f_t))^2, in doubles.
std::vector<double> expected_weights(const Collection& c) {
  // Documents without a posting keep 0. In six_documents, document 2 gets ln(6/1)^2 + ln(6/4)^2 =
  // 3.210 + 0.164, about 3.375, while "every" adds (2 ln(6/6))^2 = 0.
  std::vector<double> w(c.N, 0.0);
  for (const auto& kv : c.lists) {
    double idf = std::log(static_cast<double>(c.N) / static_cast<double>(kv.second.size()));
    for (const Posting& p : kv.second) w[p.doc - 1] += (p.f * idf) * (p.f * idf);
  }
  return w;
}

// The file holds the magic, one byte for the bits per number, the scale's lower end L, its ratio B
// and then the packed words. Bucket k covers the lengths from L * B^k up to L * B^(k + 1), except
// that the top bucket also takes the longest document.
struct ApproxFile {
  uint8_t bits;
  double L, B;
  std::vector<uint32_t> words;
};

ApproxFile read_approx(const std::string& f) {
  ApproxFile a{};
  EXPECT_EQ(get32(f, 0), MAGIC_WEIGHTS_APPROX);
  a.bits = static_cast<uint8_t>(f.at(4));
  a.L = getd(f, 5);
  a.B = getd(f, 13);
  // The fixed part is 4 + 1 + 8 + 8 = 21 bytes, and what follows must be whole 32-bit words.
  EXPECT_EQ((f.size() - 21) % 4, 0u);
  for (size_t at = 21; at + 4 <= f.size(); at += 4) a.words.push_back(get32(f, at));
  return a;
}

// Bucket number i of a packed file, taken bit by bit.
uint32_t unpacked(const ApproxFile& a, size_t i) {
  // Going bit by bit keeps this reader independent of how the builder splits numbers over words.
  // With 6 bits, number 10 occupies bits 60 to 65: four bits at the top of word 1 and two at the
  // bottom of word 2. A missing word makes at() throw instead of reading past the end.
  uint64_t v = 0;
  for (unsigned k = 0; k < a.bits; k++) {
    size_t bit = i * a.bits + k;
    v |= uint64_t{(a.words.at(bit / 32) >> (bit % 32)) & 1} << k;
  }
  return static_cast<uint32_t>(v);
}

// One entry of the merged index: where the text document starts and the length itself, not its
// square, which is what ".weight" stores.
struct Record {
  uint32_t start;
  float weight;
};

// Eight-byte records follow the magic directly, with no count in front. The closing record is
// returned too, so callers expect one more than there are documents.
std::vector<Record> read_records(const std::string& f) {
  EXPECT_EQ(get32(f, 0), MAGIC_TEXT_IDX_WGT);
  EXPECT_EQ((f.size() - 4) % 8, 0u);
  std::vector<Record> r;
  for (size_t at = 4; at + 8 <= f.size(); at += 8) r.push_back({get32(f, at), getf(f, at + 4)});
  return r;
}

// These are the squared lengths W_d^2, one float per inverted document, at index document number -
// 1.
std::vector<float> read_weights(const std::string& f) {
  EXPECT_EQ(get32(f, 0), MAGIC_WEIGHTS);
  std::vector<float> w;
  for (size_t at = 4; at + 4 <= f.size(); at += 4) w.push_back(getf(f, at));
  return w;
}

// Gives each test an empty directory with a collection named "c". The write helpers create the
// builder's input files there, run() calls the command and out() returns a produced file. Files
// persist between runs inside one test, so a test that wants a rebuild must remove "c.weight"
// first.
class Weights : public testing::Test {
 protected:
  // The base path is global. A failed ASSERT leaves a test before its own reset, so it is cleared
  // here as well.
  void TearDown() override { set_basepath(nullptr); }

  // Writes the dictionary, the lists with their index and the text index. An existing "c.weight"
  // is left alone, and the builder would reuse it.
  void write_collection(const Collection& c) {
    write_file(dir.file("c.invf.dict"), dict_bytes(c));
    std::string invf;
    std::vector<uint32_t> offsets;
    invf_bytes(c, &invf, &offsets);
    write_file(dir.file("c.invf"), invf);
    std::string idx = with_magic(MAGIC_INVF_IDX);
    for (uint32_t o : offsets) put32(idx, o);
    write_file(dir.file("c.invf.idx"), idx);
    write_file(dir.file("c.text.idx"), text_idx_bytes(c));
    // Without paragraphs nothing is written, but a paragraph file from an earlier collection is
    // not removed either; callers that reuse the directory must do that.
    if (!c.paragraphs.empty()) {
      std::string p = with_magic(MAGIC_INVF_PARAGRAPH);
      for (uint32_t n : c.paragraphs) put32(p, n);
      write_file(dir.file("c.invf.paragraph"), p);
    }
  }
  // A collection whose ".weight" already holds these squared lengths.
  void write_stored_weights(const std::vector<float>& w2) {
    // The dictionary has no stems and no inverted file is written, so the builder can succeed only
    // by using the stored weights.
    Collection c;
    c.N = static_cast<uint32_t>(w2.size());
    // Together with the initial 36 this makes N + 1 offsets, so the text index has one document
    // per weight and no paragraph file is needed.
    for (uint32_t i = 0; i < c.N; i++) c.text_offsets.push_back(40 + 3 * i);
    write_file(dir.file("c.invf.dict"), dict_bytes(c));
    write_file(dir.file("c.text.idx"), text_idx_bytes(c));
    std::string s = with_magic(MAGIC_WEIGHTS);
    for (float v : w2) putf(s, v);
    write_file(dir.file("c.weight"), s);
  }
  CommandResult run(std::vector<std::string> extra = {"-b", "6"}) {
    std::vector<std::string> args{"qv_weights_build", "-d", dir.path(), "-f", "c"};
    // The extra options follow the fixed ones, and passing them replaces the default "-b 6"
    // altogether: a caller that gives "-j" must repeat "-b" to be sure of the bits.
    args.insert(args.end(), extra.begin(), extra.end());
    CommandResult result = run_command(qv_weights_build_main, args);
    msg_prefix = "";  // it pointed into `args`
    return result;
  }
  std::string out(const char* suffix) const { return read_file(dir.file(std::string("c") + suffix)); }

  TempDir dir;
};

// Six documents: "every" is in all of them (idf 0), document 6 holds no
// stem, and counts reach well beyond 1.
Collection six_documents(uint32_t level) {
  Collection c;
  c.N = 6;
  c.level = level;
  c.lists["alpha"] = {{1, 3}, {4, 1}};
  c.lists["beta"] = {{2, 1}};
  c.lists["every"] = {{1, 1}, {2, 2}, {3, 1}, {4, 1}, {5, 9}, {6, 1}};
  c.lists["gamma"] = {{1, 1}, {2, 1}, {3, 40}, {5, 2}};
  // The bytes above 0x7f sort after the ASCII stems, since std::string compares characters as
  // unsigned. This puts the stem last, where a bytewise dictionary has it.
  c.lists["\xe9t\xe9"] = {{5, 7}};
  // Documents 3 and 6 differ on purpose from what their postings suggest: document 3 has an empty
  // text (47 to 47) yet 40 occurrences of "gamma". No text file is written, and only the offsets
  // enter the merged index.
  c.text_offsets = {36, 40, 47, 47, 60, 61, 75};
  return c;
}

}  // namespace

TEST_F(Weights, ExactWeightsFollowTheCosineFormula) {
  struct Case {
    const char* name;
    Collection c;
  } cases[] = {{"level 2", six_documents(2)}, {"level 3", six_documents(3)}};
  // At level 3 the six paragraphs come from four documents, the third
  // empty and so without a paragraph or a record.
  cases[1].c.text_offsets = {36, 50, 51, 51, 90};
  // The counts add up to N = 6, so every inverted document belongs to one text document.
  cases[1].c.paragraphs = {2, 1, 0, 3};
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    write_collection(c);
    // The second case would otherwise find the weights of the first and keep them without reading
    // its own lists.
    fs::remove(dir.file("c.weight"));
    auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;

    std::vector<double> want = expected_weights(c);
    std::vector<float> got = read_weights(out(".weight"));
    ASSERT_EQ(got.size(), c.N);
    // The tolerance is relative, so an expected weight of 0 must come out as exactly 0.
    for (uint32_t d = 0; d < c.N; d++)
      EXPECT_NEAR(got[d], want[d], 1e-5 * want[d]) << "document " << d + 1;
    EXPECT_EQ(got[5], 0.0f);  // document 6 holds only "every", whose idf is 0

    std::vector<Record> records = read_records(out(".text.idx.wgt"));
    std::vector<uint32_t> counts = c.paragraphs;
    // Without a paragraph file each text document is one inverted document and gets one record.
    if (counts.empty()) counts.assign(c.text_offsets.size() - 1, 1);
    // Paragraphs of one document share its start but have their own weights. At level 3 the starts
    // are 36, 36, 50, 51, 51, 51, followed by the closing record at 90.
    size_t r = 0, w = 0;
    for (size_t i = 0; i < counts.size(); i++)
      for (uint32_t k = 0; k < counts[i]; k++, r++, w++) {
        ASSERT_LT(r, records.size());
        EXPECT_EQ(records[r].start, c.text_offsets[i]) << r;
        // Exact equality holds because the expected root is taken from the stored float, not from
        // the double computed above.
        EXPECT_EQ(records[r].weight, std::sqrt(got[w])) << r;
      }
    // The closing record marks the end of the text and carries weight 0, so the length of the last
    // document's text can be found like the others.
    ASSERT_EQ(records.size(), r + 1);
    EXPECT_EQ(records[r].start, c.text_offsets.back());
    EXPECT_EQ(records[r].weight, 0.0f);

    // The document without weight lands in bucket 0, the longest at the top.
    ApproxFile a = read_approx(out(".weight.approx"));
    EXPECT_EQ(a.bits, 6);
    EXPECT_EQ(unpacked(a, 5), 0u);
    // This is document 3: 40 * ln(6/4) is about 16.2, more than the 12.6 of document 5. It sits at
    // the very upper end of the scale, where its number would be 64 and is held at 63.
    size_t longest = std::max_element(got.begin(), got.end()) - got.begin();
    EXPECT_EQ(unpacked(a, longest), 63u);
    EXPECT_EQ(a.words.size(), 2u);  // 36 bits

    std::string lines =
        "qv_weights_build : The file \"c.weight\" does not exist.\n"
        "qv_weights_build : Building the weight data from the file \"c.invf\".\n";
    if (!c.paragraphs.empty())
      lines += "qv_weights_build : The number of documents does not equal the number of paragraphs.\n"
               "qv_weights_build : Using the \"c.invf.paragraph\" file\n";
    // The whole of standard error is compared, so the notes about a missing weight file and about
    // paragraphs are part of the expected output of a successful run.
    EXPECT_EQ(result.err, lines + "qv_weights_build : \n");
  }
}

TEST_F(Weights, BucketNumbersArePackedFromBitZero) {
  // Lengths on a scale from 2^-32 to 2^32: with 6 bits the bucket ratio is
  // 2, and a length of 1.5 * 2^(k - 32) lies in bucket k.
  const std::vector<int> buckets{0, 63, 0, 10, 20, 53, 1, 2, 3, 4, 5, 6, 7, 8, 62, 33};
  std::vector<float> lengths{std::ldexp(1.0f, -32), std::ldexp(1.0f, 32), 0.0f};
  // A factor of 1.5 keeps each length well inside its bucket, away from edges where rounding could
  // decide the number.
  for (size_t i = 3; i < buckets.size(); i++) lengths.push_back(1.5f * std::ldexp(1.0f, buckets[i] - 32));
  std::vector<float> w2;
  // The squares of 1.5 * 2^n and of 2^n are exact in a float over this range, so the roots the
  // builder takes are exact too and can be compared with EXPECT_EQ below.
  for (float w : lengths) w2.push_back(w * w);
  write_stored_weights(w2);

  auto result = run({"-b", "6"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string file = out(".weight.approx");
  ASSERT_EQ(file.size(), 4u + 17 + 12);  // sixteen 6-bit numbers fill three words
  ApproxFile a = read_approx(file);
  EXPECT_EQ(a.L, std::ldexp(1.0, -32));
  // The ratio is (2^32 / 2^-32)^(1 / 2^6) = 2^(64/64) = 2, but it passes through floating-point
  // functions, so it is not compared exactly.
  EXPECT_NEAR(a.B, 2.0, 1e-12);
  for (size_t i = 0; i < buckets.size(); i++) EXPECT_EQ(unpacked(a, i), static_cast<uint32_t>(buckets[i])) << i;
  // The sixth number, 53 = 110101b, is split: its low 2 bits end the first
  // word, its high 4 bits begin the second.
  EXPECT_EQ(a.words[0] >> 30, 0b01u);
  EXPECT_EQ(a.words[1] & 0xF, 0b1101u);
  // The merged index carries the lengths themselves.
  std::vector<Record> records = read_records(out(".text.idx.wgt"));
  ASSERT_EQ(records.size(), lengths.size() + 1);
  for (size_t i = 0; i < lengths.size(); i++) EXPECT_EQ(records[i].weight, lengths[i]) << i;

  // The argument is reduced to a byte before its range is checked, so "257" means 1 bit. The word
  // counts are 16 numbers times the bits, rounded up: 5 bits give 80 bits and so 3 words, and 0
  // bits store no numbers at all.
  struct Case {
    std::string b;
    uint8_t bits;
    size_t words;
  } cases[] = {{"32", 32, 16}, {"257", 1, 1}, {"0", 0, 0}, {"1", 1, 1}, {"5", 5, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b);
    ASSERT_EQ(run({"-b", c.b}).status, 0);
    ApproxFile ab = read_approx(out(".weight.approx"));
    EXPECT_EQ(ab.bits, c.bits);
    EXPECT_EQ(ab.words.size(), c.words);
    // The scale always spans 64 octaves, and only its division changes: B is 2^32 with 1 bit, 4
    // with 5 bits and the full 2^64 with 0 bits.
    EXPECT_NEAR(ab.B, std::pow(std::ldexp(1.0, 64), std::ldexp(1.0, -c.bits)), 1e-9 * ab.B);
    for (size_t i = 0; i < buckets.size() && c.bits != 0; i++) {
      double top = std::ldexp(1.0, c.bits) - 1;
      // k + log2(1.5) on the 64-octave scale, in units of buckets. At 32
      // bits the ratio is 1 + 1e-8, and its rounding moves the buckets by
      // a few units.
      double at = i == 0 || i == 2 ? 0 : i == 1 ? top : (buckets[i] + std::log2(1.5)) * std::ldexp(1.0, c.bits) / 64;
      // With 5 bits a bucket spans two octaves: the length made for bucket 10 is at (10 + 0.585) *
      // 32 / 64 = 5.29 and so has number 5. Except at 32 bits the number must match exactly.
      EXPECT_NEAR(unpacked(ab, i), std::min(std::floor(at), top), c.bits == 32 ? 64.0 : 0.0) << i;
    }
  }
  // With 32 bits a number is a whole word: nothing is carried.
  ASSERT_EQ(run({"-b", "32"}).status, 0);
  ApproxFile a32 = read_approx(out(".weight.approx"));
  EXPECT_EQ(a32.words[0], 0u);
  EXPECT_EQ(a32.words[1], 0xFFFFFFFFu);
  EXPECT_EQ(a32.words[2], 0u);
}

// When no two positive lengths differ, the scale has no width. Equal ends give the ratio B = 1,
// and with no positive length at all the lower end stays at 1e300 and B at 0. Bucket numbers
// cannot be derived from such a ratio, so all of them must be 0.
TEST_F(Weights, DegenerateScalesPutEveryDocumentInBucketZero) {
  struct Case {
    const char* name;
    std::vector<float> w2;
    double L, B;
  } cases[] = {
      {"one document", {4.0f}, 2.0, 1.0},
      {"equal lengths and an empty document", {9.0f, 0.0f, 9.0f}, 3.0, 1.0},
      {"no positive length", {0.0f, 0.0f}, 1e300, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_stored_weights(c.w2);
    ASSERT_EQ(run({"-b", "4"}).status, 0);
    ApproxFile a = read_approx(out(".weight.approx"));
    EXPECT_EQ(a.L, c.L);
    EXPECT_EQ(a.B, c.B);
    for (size_t i = 0; i < c.w2.size(); i++) EXPECT_EQ(unpacked(a, i), 0u) << i;
  }
}

TEST_F(Weights, StoredWeightsAreKeptAndAWrongMagicIsRebuilt) {
  // No inverted file at all: the stored weights are used as they are.
  write_stored_weights({16.0f, 1.0f});
  auto kept = run();
  ASSERT_EQ(kept.status, 0) << kept.err;
  // The closing line alone on standard error shows that nothing was built.
  EXPECT_EQ(kept.err, "qv_weights_build : \n");
  std::vector<Record> records = read_records(out(".text.idx.wgt"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].weight, 4.0f);
  EXPECT_EQ(records[1].weight, 1.0f);

  Collection c = six_documents(2);
  write_collection(c);
  // The body has exactly the 24 bytes of six floats, so the magic is the one thing that tells this
  // file from a valid one.
  write_file(dir.file("c.weight"), with_magic(MAGIC_WEIGHTS_APPROX, std::string(24, '\x01')));
  auto rebuilt = run();
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
  // A file with another magic is handled and reported like a missing one.
  EXPECT_NE(rebuilt.err.find("does not exist"), std::string::npos);
  EXPECT_EQ(read_weights(out(".weight")).size(), 6u);
}

// With no documents the outputs still exist and are well formed: ".weight" is its magic alone, the
// approximate file has a header and no words, and the merged index has just its closing record.
TEST_F(Weights, EmptyCollection) {
  Collection c;  // no document, no stem
  write_collection(c);
  auto result = run();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(out(".weight"), with_magic(MAGIC_WEIGHTS));
  // The byte 6 is the number of bits from run()'s default options.
  std::string approx = with_magic(MAGIC_WEIGHTS_APPROX, "\x06");
  unsigned char d[8];
  le::put_f64(d, 1e300);
  approx.append(reinterpret_cast<const char*>(d), 8);
  approx += std::string(8, '\0');  // B = 0
  EXPECT_EQ(out(".weight.approx"), approx);
  // The closing record takes the single offset of the empty text index, 36.
  std::string wgt = with_magic(MAGIC_TEXT_IDX_WGT);
  put32(wgt, 36);
  putf(wgt, 0.0f);
  EXPECT_EQ(out(".text.idx.wgt"), wgt);
}

// Both refusals end with status 0 and a message, unlike the fatal errors, so a script that chains
// the commands goes on.
TEST_F(Weights, SkippedAndLevelOneFilesAreDeclinedWithStatusZero) {
  struct Case {
    uint32_t level, skip;
    const char* message;
  } cases[] = {
      {2, 1, "qv_weights_build : Can't make weights file from a skipped inverted file."},
      {1, 0, "qv_weights_build : Can't make weights file from level 1 inverted file."},
  };
  for (const auto& c : cases) {
    Collection coll = six_documents(c.level);
    coll.skip_mode = c.skip;
    write_collection(coll);
    auto result = run();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.message, c.message);
    // Nothing may be left behind: a "c.weight" with the right magic would be taken as valid by the
    // next run.
    for (const char* suffix : {".weight", ".weight.approx", ".text.idx.wgt"})
      EXPECT_FALSE(file_exists(dir.file(std::string("c") + suffix))) << suffix;
  }
}

TEST_F(Weights, OptionsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-b", "300"}, "b may only take values 0-32\n"},  // 300 in a byte is 44
      {{"-b", "33"}, "b may only take values 0-32\n"},
      {{"-j", "0"}, "j must be at least 1\n"},
      {{"-h"}, "usage: qv_weights_build [-f input_file][-d data directory] [-b bits] [-j threads] [-s] [-h]\n"},
      {{"-x"}, "usage: qv_weights_build [-f input_file][-d data directory] [-b bits] [-j threads] [-s] [-h]\n"},
  };
  // The directory holds no collection yet, so receiving exactly these texts also shows that
  // options are checked before any input is opened.
  for (const auto& c : cases) {
    auto result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
  }
  write_stored_weights({1.0f, 4.0f});
  EXPECT_EQ(run({"-s", "-b", "2"}).status, 0);
}

TEST_F(Weights, DamagedInputsAreFatalAndNameTheFile) {
  const Collection good = six_documents(2);
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> damage;
    std::string message;  // a part of the fatal line
    std::string err;      // a part of standard error, when the line is not the message
  };
  // A negative number drops that many bytes from the end; any other is the length to keep. Thus 40
  // leaves less than half of the 84-byte header of "c.invf", and -3 cuts into the last list.
  auto cut = [](const std::string& file, long by) {
    return [file, by](const TempDir& d) {
      std::string bytes = read_file(d.file(file));
      write_file(d.file(file), bytes.substr(0, by < 0 ? bytes.size() + by : by));
    };
  };
  std::vector<Case> cases = {
      {"no dictionary", [](const TempDir& d) { fs::remove(d.file("c.invf.dict")); },
       "Unable to open", ""},
      {"inverted file header cut", cut("c.invf", 40), "c.invf", ""},
      {"inverted file cut in a list", cut("c.invf", -3), "", "Unexpected EOF in"},
      {"list index cut", cut("c.invf.idx", -10), "c.invf.idx", ""},
      {"list index off by one",
       [](const TempDir& d) {
         std::string idx = read_file(d.file("c.invf.idx"));
         // Byte 4 holds the start of list 0 and byte 8 that of list 1, which no longer meets the
         // end of the list before it.
         set32(idx, 8, get32(idx, 8) + 1);
         write_file(d.file("c.invf.idx"), idx);
       },
       "Word 1  ", ""},
      {"more lists than stems",
       [](const TempDir& d) {
         std::string invf = read_file(d.file("c.invf"));
         // The header now claims nine lists, while the dictionary has five stems.
         set32(invf, 4, 9);
         write_file(d.file("c.invf"), invf);
       },
       "c.invf.dict", ""},
      {"more documents than the text index holds",
       [](const TempDir& d) {
         std::string dict = read_file(d.file("c.invf.dict"));
         set32(dict, 24, 0x7fffffff);  // num_of_docs
         write_file(d.file("c.invf.dict"), dict);
         // The paragraph file accounts for 6 * 2 = 12 inverted documents, far fewer than the
         // dictionary now claims.
         std::string p = with_magic(MAGIC_INVF_PARAGRAPH);
         for (int i = 0; i < 6; i++) put32(p, 2);
         write_file(d.file("c.invf.paragraph"), p);
       },
       "documents are more than \"", ""},
      {"text index header cut", cut("c.text.idx", 20), "Unable to read header of index file", ""},
      {"text index offsets cut", cut("c.text.idx", -4), "c.text.idx", ""},
      {"stored weights cut",
       [&](const TempDir& d) {
         // One weight is stored where the dictionary counts six documents.
         std::string w = with_magic(MAGIC_WEIGHTS);
         putf(w, 1.0f);
         write_file(d.file("c.weight"), w);
       },
       "c.weight", ""},
      {"paragraphs beyond the weights",
       [](const TempDir& d) {
         std::string idx = read_file(d.file("c.text.idx"));
         set32(idx, 4, 2);
         write_file(d.file("c.text.idx"), idx);
         std::string p = with_magic(MAGIC_INVF_PARAGRAPH);
         // Four and three paragraphs ask for seven weights, but the collection has six.
         put32(p, 4);
         put32(p, 3);
         write_file(d.file("c.invf.paragraph"), p);
       },
       "c.weight", ""},
      {"paragraph file missing",
       [](const TempDir& d) {
         // Two text documents against six inverted ones can be matched only through a paragraph
         // file, and write_collection made none.
         std::string idx = read_file(d.file("c.text.idx"));
         set32(idx, 4, 2);
         write_file(d.file("c.text.idx"), idx);
       },
       "c.invf.paragraph", ""},
  };
  // A document number beyond the collection: "beta" claims document 9.
  Collection beyond = good;
  // This case needs a differently coded list, not an edit of finished bytes, so it runs after the
  // loop.
  beyond.lists["beta"] = {{2, 1}, {9, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from intact inputs, without the outputs and paragraph file of the one
    // before; stored weights would let a run pass over damaged lists.
    write_collection(good);
    fs::remove(dir.file("c.weight"));
    fs::remove(dir.file("c.invf.paragraph"));
    c.damage(dir);
    auto result = run();
    EXPECT_EQ(result.status, 1);
    // An empty expected part is found in any string, so each case tests only the text it fills in.
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // The threads meet the failure one thread meets.
    auto threaded = run({"-b", "6", "-j", "3"});
    EXPECT_EQ(threaded.status, 1);
    EXPECT_EQ(threaded.message, result.message);
  }
  write_collection(beyond);
  fs::remove(dir.file("c.weight"));
  auto result = run();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.message.find("c.invf"), std::string::npos) << result.message;
  // The failure shows up while the lists are decoded, and no weight file may remain for a later
  // run to accept.
  EXPECT_FALSE(file_exists(dir.file("c.weight")));
}

// Every write to /dev/full fails with "no space left", so linking one output at a time to it tests
// the error path of each file.
TEST_F(Weights, WriteErrorsAreReported) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char* suffix : {".weight", ".weight.approx", ".text.idx.wgt"}) {
    SCOPED_TRACE(suffix);
    write_collection(six_documents(2));
    fs::remove(dir.file("c.weight"));
    // create_symlink throws if the name exists, and earlier rounds may have produced this file.
    fs::remove(dir.file(std::string("c") + suffix));
    fs::create_symlink("/dev/full", dir.file(std::string("c") + suffix));
    auto result = run();
    EXPECT_EQ(result.status, 1);
    // The closing quote in the search text keeps "c.weight" from matching a message about
    // "c.weight.approx".
    EXPECT_NE(result.message.find(std::string("c") + suffix + "\""), std::string::npos) << result.message;
    // This removes the link itself, not the device, and lets the next round write a normal file.
    fs::remove(dir.file(std::string("c") + suffix));
  }
}

// ---- real text through the build's commands ---------------------------------------

namespace {

// The documents of the inverted file: at level 3 each paragraph (up to and
// including a byte 0x03, and a non-empty rest) of each source document.
std::vector<std::string> inverted_units(const std::vector<std::string>& docs, int level,
                                        std::vector<uint32_t>* paragraphs) {
  std::vector<std::string> units;
  for (const std::string& d : docs) {
    // Below level 3 a document is one unit even when it is empty, and the paragraph counts stay
    // empty.
    if (level != 3) {
      units.push_back(d);
      continue;
    }
    uint32_t n = 0;
    size_t start = 0;
    for (size_t i = 0; i < d.size(); i++)
      if (d[i] == '\x03') {
        units.push_back(d.substr(start, i + 1 - start));
        start = i + 1;
        n++;
      }
    // Text after the last 0x03 is a paragraph of its own. "a\x03b" gives two units, "a\x03" one,
    // and an empty document none, with a count of 0.
    if (start < d.size()) {
      units.push_back(d.substr(start));
      n++;
    }
    paragraphs->push_back(n);
  }
  return units;
}

// W_d^2 from the text itself: stems counted per unit with the word parser
// and stemmer the build uses.
std::vector<double> weights_from_text(const std::vector<std::string>& units, int method) {
  // Counting per unit first is necessary because the idf of a stem is known only after all units
  // have been read.
  std::vector<std::map<std::string, uint32_t>> counts(units.size());
  std::map<std::string, uint32_t> docs_with;
  for (size_t d = 0; d < units.size(); d++) {
    for_each_stem_word(reinterpret_cast<const unsigned char*>(units[d].data()), units[d].size(), method,
                       [&](const unsigned char* stem) { counts[d][std::string(str255_view(stem))]++; });
    // Each stem is one key per unit, so this counts units that contain it, not its occurrences.
    for (const auto& kv : counts[d]) docs_with[kv.first]++;
  }
  const double N = static_cast<double>(units.size());
  std::vector<double> w(units.size(), 0.0);
  for (size_t d = 0; d < units.size(); d++)
    for (const auto& [stem, f] : counts[d]) {
      double x = f * std::log(N / docs_with[stem]);
      w[d] += x * x;
    }
  return w;
}

}  // namespace

// Runs the whole chain of commands on real files and checks the builder against weights counted
// from the text, for documents and for paragraphs. It then rebuilds with other thread counts and
// round sizes, and finally checks the merged index and the buckets.
TEST_F(Weights, RealTextAtLevelsTwoAndThree) {
  std::vector<std::string> docs = python_documents(40);
  if (docs.empty()) GTEST_SKIP() << "no Python standard library found";
  // An empty document, and paragraphs: a 0x03 after every blank line, one
  // document ending with it.
  docs.insert(docs.begin() + 3, "");
  for (std::string& d : docs) {
    std::string marked;
    for (size_t i = 0; i < d.size(); i++) {
      marked += d[i];
      // The mark goes between the two newlines, so a paragraph ends with a newline and 0x03 and
      // the next begins with the second newline. A run of three newlines gets two marks.
      if (d[i] == '\n' && i + 1 < d.size() && d[i + 1] == '\n') marked += '\x03';
    }
    d = marked;
  }
  // Ending in 0x03 leaves no rest after the last mark, which must not count as a further
  // paragraph.
  docs[5] += '\x03';
  write_file(dir.file("src"), terminated_source(docs));

  for (int level : {2, 3}) {
    SCOPED_TRACE(level);
    // Outputs of the previous level must go, above all ".weight", which would be reused for a
    // collection with another number of documents.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename() != "src") fs::remove(entry.path());
    const std::string D = dir.path(), L = "-" + std::to_string(level), S = dir.file("src");
    struct Step {
      int (*command)(int, char**);
      std::vector<std::string> args;
    } steps[] = {
        {qv_passes_main, {"qv_passes", "-d", D, "-f", "c", L, "-m", "32", "-s", "3", "-T1", "-I1", S}},
        {qv_perf_hash_build_main, {"qv_perf_hash_build", "-d", D, "-f", "c"}},
        {qv_compression_dict_main, {"qv_compression_dict", "-d", D, "-f", "c", "-S"}},
        {qv_passes_main, {"qv_passes", "-d", D, "-f", "c", L, "-c", "3", "-T2", "-I2", S}},
        {qv_weights_build_main, {"qv_weights_build", "-d", D, "-f", "c", "-b", "6"}},
    };
    // The steps depend on each other's files, so the first failure ends the test; the weight
    // builder comes last, after the second text and inversion passes.
    for (const auto& step : steps) {
      auto result = run_command(step.command, step.args);
      msg_prefix = "";
      ASSERT_EQ(result.status, 0) << step.args[0] << ": " << result.err;
    }

    std::vector<uint32_t> paragraphs;
    std::vector<std::string> units = inverted_units(docs, level, &paragraphs);
    std::vector<double> want = weights_from_text(units, 3);
    std::vector<float> got = read_weights(out(".weight"));
    ASSERT_EQ(got.size(), units.size());
    for (size_t d = 0; d < units.size(); d++) ASSERT_NEAR(got[d], want[d], 1e-4 * want[d]) << d;

    // The same bytes on any number of threads, in rounds of any size (one
    // posting; a few lists; the whole file).
    const std::string one_thread = out(".weight");
    // build_weights is called directly here, without the command that takes the directory from
    // "-d".
    set_basepath(D.c_str());
    struct Split {
      unsigned threads;
      size_t round_postings;
    } splits[] = {{1, 1}, {2, 97}, {3, 1}, {8, 5000}, {4, WEIGHT_ROUND_POSTINGS}, {16, 331}};
    for (const Split& split : splits) {
      SCOPED_TRACE(testing::Message() << split.threads << " threads, rounds of " << split.round_postings);
      // Without this the call would keep the existing file and the comparison would prove nothing.
      fs::remove(dir.file("c.weight"));
      // Messages are turned off for the direct call, as run_command is not there to capture them,
      // and the old level is restored afterwards.
      const int verbosity = getVerbosity();
      setVerbosity(0);
      build_weights("c", 6, split.threads, split.round_postings);
      setVerbosity(verbosity);
      // Floating-point sums can change in their last bits with the order of the terms, so
      // comparing bytes demands more than comparing within a tolerance.
      ASSERT_EQ(out(".weight"), one_thread);
    }
    // The path points into D, which ends with this round of the loop.
    set_basepath(nullptr);

    // The merged index: the offsets of ".text.idx", one record per unit.
    std::string idx = out(".text.idx");
    std::vector<Record> records = read_records(out(".text.idx.wgt"));
    // At level 2 inverted_units records no counts, and each document stands for one record.
    if (paragraphs.empty()) paragraphs.assign(docs.size(), 1);
    size_t r = 0;
    for (size_t i = 0; i < docs.size(); i++)
      for (uint32_t k = 0; k < paragraphs[i]; k++, r++) {
        ASSERT_LT(r, records.size());
        EXPECT_EQ(records[r].start, get32(idx, 36 + 4 * i));
        EXPECT_EQ(records[r].weight, std::sqrt(got[r]));
      }
    ASSERT_EQ(records.size(), r + 1);
    EXPECT_EQ(records[r].start, get32(idx, 36 + 4 * docs.size()));

    // Each length lies in its bucket of the geometric scale.
    ApproxFile a = read_approx(out(".weight.approx"));
    // The bits are rounded up to whole words: 41 units take 246 bits and so 8 words.
    ASSERT_EQ(a.words.size(), (units.size() * 6 + 31) / 32);
    double smallest = 1e300;
    // Zero lengths are left out, as they cannot be the lower end of a geometric scale. The root is
    // taken in float precision, which lets L be compared exactly.
    for (float w2 : got)
      if (w2 > 0) smallest = std::min<double>(smallest, std::sqrt(w2));
    EXPECT_EQ(a.L, smallest);
    for (size_t d = 0; d < units.size(); d++) {
      uint32_t fx = unpacked(a, d);
      double w = std::sqrt(got[d]);
      if (w == 0) {
        EXPECT_EQ(fx, 0u) << d;
        continue;
      }
      // The small slack covers the rounding of the powers for lengths that lie on a bucket's edge.
      EXPECT_LE(a.L * std::pow(a.B, fx), w * (1 + 1e-9)) << d;
      // The top bucket has no upper check: the longest document lies at L * B^64, the end of the
      // scale, and is held at 63.
      if (fx < 63) {
        EXPECT_GT(a.L * std::pow(a.B, fx + 1), w * (1 - 1e-9)) << d;
      }
    }
  }
}
