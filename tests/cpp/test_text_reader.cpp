// Reading documents back: every document of real text must come back byte
// for byte under every kind of dictionary and novel-word method; offsets
// from a finished collection's weighted index; damaged files fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "commands/commands.h"
#include "lib/le_io.h"
#include "src/text/compression_dict_format.h"
#include "src/collection/files.h"
#include "src/text/text_reader.h"
#include "src/collection/word_rule.h"
#include "tests/cpp/test_support.h"

namespace {

using qv_test::CommandResult;
using qv_test::read_file;
using qv_test::run_command;
using qv_test::TempDir;
using qv_test::write_file;

using Docs = std::vector<std::string>;

// The source file of `docs`: separators between them, and one more after a
// final empty document (a separator at the very end makes no document).
std::string source_of(const Docs& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); i++) {
    if (i) out += '\x02';
    out += docs[i];
  }
  // Example: {"a", ""} becomes "a", separator, separator. With only one separator the empty
  // document would be lost, and the reader would report one document fewer than expected.
  if (!docs.empty() && docs.back().empty()) out += '\x02';
  return out;
}

// Documents that stress the coder: empty ones, one long word, every byte.
Docs awkward_documents() {
  std::string all_bytes, reversed;
  // Byte 2 is the separator and would cut the document in two, so it is the one value left out.
  for (int b = 0; b < 256; b++)
    if (b != 2) all_bytes += static_cast<char>(b);
  reversed.assign(all_bytes.rbegin(), all_bytes.rend());
  // The run of 5000 letters has to be split into many tokens, as do the long runs of blanks,
  // digits and high bytes. Empty documents stand at the beginning, in the middle and at the end,
  // where the separator rule differs.
  return {"", "", std::string(5000, 'w'), all_bytes, "", reversed + all_bytes + reversed,
          std::string(40, ' ') + "12345678901234567890" + std::string(33, '\xe9'), ""};
}

Docs stdlib_documents() {
  Docs docs = qv_test::python_documents();
  // A separator inside a source text would make two documents out of one and shift the numbers of
  // all that follow.
  for (std::string& text : docs) std::replace(text.begin(), text.end(), '\x02', ' ');
  return docs;
}

Docs split_source(const std::string& text) {
  Docs docs;
  size_t from = 0;
  for (;;) {
    size_t at = text.find('\x02', from);
    docs.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    // The inverse of source_of: a separator that is the last byte ends the text without opening
    // another document. "a", separator, separator gives "a" and "", while an empty text gives one
    // empty document.
    if (at == std::string::npos || at + 1 == text.size()) break;
    from = at + 1;
  }
  return docs;
}

// The collection "c" of `docs` with the dictionary that `dict_options` choose.
struct Collection {
  TempDir dir;
  std::string file(const std::string& suffix) const { return dir.file("c" + suffix); }

  // Runs statistics, dictionary and text pass over the same source, each step reading the files of
  // the one before. A failed assertion returns from here only, so callers that go on to read the
  // files check HasFatalFailure() first.
  void build(const Docs& docs, const std::vector<std::string>& dict_options) {
    std::string src = dir.file("c.src");
    write_file(src, source_of(docs));
    CommandResult r = run_command(qv::qv_passes_main, {"qv_passes", "-f", "c", "-d", dir.path(), "-T1", src});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> args = {"qv_compression_dict", "-f", "c", "-d", dir.path()};
    args.insert(args.end(), dict_options.begin(), dict_options.end());
    r = run_command(qv::qv_compression_dict_main, args);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_command(qv::qv_passes_main, {"qv_passes", "-f", "c", "-d", dir.path(), "-T2", src});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  qv::compression_dict_header dict_header() const {
    std::string d = read_file(file(".text.dict"));
    // The header starts after the four bytes of the magic number.
    qv::le::Reader r(reinterpret_cast<const unsigned char*>(d.data()) + 4, d.size() - 4);
    qv::compression_dict_header h{};
    qv::get_compression_dict_header(r, &h);
    return h;
  }
  std::vector<uint32_t> index() const { return qv_test::text_index_offsets(file(".text.idx")); }
};

// Opens a fresh reader, so the files must be in their final state before the call. One output
// string serves all documents, which also shows that each call replaces the earlier content.
void expect_round_trip(const Collection& c, const Docs& docs, const std::string& what) {
  qv::TextReader reader(c.dir.path(), "c");
  ASSERT_EQ(reader.documents(), docs.size()) << what;
  std::string out;
  for (uint32_t n = 1; n <= docs.size(); n++) {
    reader.document(n, &out);
    // Reports the number and sizes instead of comparing with EXPECT_EQ, which would print whole
    // documents. Stops at the first difference, since later ones often follow from it.
    if (out != docs[n - 1]) {
      ADD_FAILURE() << what << ": document " << n << " differs (" << out.size() << " bytes, expected "
                    << docs[n - 1].size() << ")";
      return;
    }
  }
}

size_t distinct_words(const Docs& docs) {
  std::set<std::string> words;
  for (const std::string& d : docs)
    qv::split_document(reinterpret_cast<const unsigned char*>(d.data()), d.size(),
                       [&](int c, const unsigned char* t) {
                         // The set keeps its own copies of the words; repeated ones add nothing.
                         if (c == qv::WORD_CLASS) words.emplace(qv::str255_view(t));
                       });
  return words.size();
}

// One dictionary setup for the round trip. The name becomes part of the test's name, where only
// letters, digits and underscores are allowed.
struct DictCase {
  const char* name;
  std::vector<std::string> options;
  bool budget;  // small enough to leave many tokens out
};

class RoundTrip : public testing::TestWithParam<DictCase> {};

TEST_P(RoundTrip, RealTextComesBackByteForByte) {
  const DictCase& k = GetParam();
  std::vector<std::pair<std::string, Docs>> sources;
  Docs stdlib = stdlib_documents();
  if (stdlib.empty()) GTEST_SKIP() << "no Python standard library sources found";
  Docs awkward = awkward_documents();
  // In the middle, so that the odd documents are coded with novel words already numbered before
  // them, and real text has to decode correctly after them.
  stdlib.insert(stdlib.begin() + stdlib.size() / 2, awkward.begin(), awkward.end());
  sources.emplace_back("stdlib", std::move(stdlib));
  const std::filesystem::path corpora = qv_test::corpora_dir();
  // The extra corpora are optional; without the directory the library sources are the only input.
  if (std::filesystem::exists(corpora))
    for (const auto& e : std::filesystem::directory_iterator(corpora))
      if (e.path().extension() == ".src") sources.emplace_back(e.path().filename().string(), split_source(read_file(e.path().string())));

  for (const auto& [label, docs] : sources) {
    Collection c;
    c.build(docs, k.options);
    // build() can only end itself on failure. Without this return the reader would be opened on
    // incomplete files.
    if (HasFatalFailure()) return;
    if (k.budget) {
      qv::compression_dict_header h = c.dict_header();
      // Proves that the budget really bites: fewer than a quarter of the distinct words have an
      // entry, so the others go through the escape. The product is formed in size_t to rule out a
      // 32-bit overflow.
      EXPECT_LT(4 * size_t{h.num_words[qv::WORD_CLASS]}, distinct_words(docs)) << label;
    }
    expect_round_trip(c, docs, std::string(k.name) + " on " + label);
  }
}

// The cases static0 to static4 go through novel methods 0 to 4 in order, with small dictionaries
// so that each method has many words to number. The partial cases do the same for the three ways
// of choosing entries.
INSTANTIATE_TEST_SUITE_P(
    TextReader, RoundTrip,
    testing::Values(DictCase{"pipeline", {"-S"}, false}, DictCase{"complete", {"-C"}, false},
                    DictCase{"partial1", {"-P", "-1", "-k", "40"}, true},
                    DictCase{"partial2", {"-P", "-2", "-k", "40"}, true},
                    DictCase{"partial3", {"-P", "-3", "-k", "40"}, true},
                    DictCase{"static0", {"-S", "-2", "-k", "40", "-H"}, true},
                    DictCase{"static1", {"-S", "-2", "-k", "40", "-B"}, true},
                    DictCase{"static2", {"-S", "-1", "-k", "40", "-D"}, true},
                    DictCase{"static3", {"-S", "-3", "-k", "40", "-Y"}, true},
                    DictCase{"static4", {"-S", "-2", "-k", "40", "-M"}, true}),
    [](const testing::TestParamInfo<DictCase>& info) { return std::string(info.param.name); });

// A class without any dictionary entry: its first novel word, last in its
// document, must not vanish under method 1.
TEST(TextReader, Method1ClassWithoutEntriesKeepsItsFirstNovelWord) {
  Collection c;
  Docs dict_docs = {"a b c d"};  // " " is the most frequent token: the only one a 1-byte budget keeps
  // Done by hand instead of with build(), because the dictionary and the text need different
  // sources.
  std::string src = c.dir.file("dict.src");
  write_file(src, source_of(dict_docs));
  ASSERT_EQ(run_command(qv::qv_passes_main, {"qv_passes", "-f", "c", "-d", c.dir.path(), "-T1", src}).status, 0);
  ASSERT_EQ(run_command(qv::qv_compression_dict_main,
                        {"qv_compression_dict", "-f", "c", "-d", c.dir.path(), "-S", "-2", "-k", "0.001", "-B"})
                .status, 0);
  // Checks the setup: if a word had slipped into the dictionary, the case under test would not
  // arise.
  ASSERT_EQ(c.dict_header().num_words[qv::WORD_CLASS], 0u);
  // In the first document "q" is number 1 of 1, which takes no bits, so nothing but the end bit
  // follows its escape. Later, "q" is 1 of 2 and "r" 2 of 2; then "r" is 2 of 3 and "s" 3 of 3.
  Docs docs = {"q", "q r", "r", "s"};
  src = c.dir.file("c.src");
  write_file(src, source_of(docs));
  ASSERT_EQ(run_command(qv::qv_passes_main, {"qv_passes", "-f", "c", "-d", c.dir.path(), "-T2", src}).status, 0);
  expect_round_trip(c, docs, "method 1 without word entries");
}

// A vocabulary larger than the texts a reader fills at opening, so that the
// rare words' texts are decoded on first use, while several threads read
// the same documents in different orders: every document comes back whole.
TEST(TextReader, RareWordsDecodedOnFirstUseByManyThreads) {
  Docs docs = stdlib_documents();
  // Works with fewer texts, or none, as the made-up documents below supply the vocabulary.
  docs.resize(std::min<size_t>(docs.size(), 30));
  std::mt19937 random(5);
  // Some 95,000 distinct words of letters, most of them once or twice,
  // beside real text.
  for (int d = 0; d < 60; d++) {
    std::string text;
    for (int w = 0; w < 2500; w++) {
      const uint32_t v = random();
      // Writes the number in base 26 with four letters, lowest digit first: 27 becomes "bbaa". 26
      // to the fourth is 456,976, more than 150,000, so different numbers give different words.
      for (uint32_t x = v % 150000, i = 0; i < 4; i++, x /= 26) text.push_back(static_cast<char>('a' + x % 26));
      text.append(v % 7 == 0 ? ", " : " ");
    }
    docs.push_back(text);
  }
  // Mixes real and made-up texts, so that threads walking from either end meet rare words early.
  std::shuffle(docs.begin(), docs.end(), random);
  Collection c;
  c.build(docs, {"-S"});
  if (HasFatalFailure()) return;
  // One reader is shared by all the threads, since its texts decoded on first use are what they
  // compete for. The output strings are separate.
  qv::TextReader reader(c.dir.path(), "c");
  ASSERT_EQ(reader.documents(), docs.size());
  std::vector<std::thread> threads;
  // One counter per thread: distinct elements of a vector of int may be written at the same time
  // without a lock. The threads only count, and the assertion is made after the join.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      std::string out;
      for (uint32_t i = 0; i < docs.size(); i++) {
        // Even threads read from the first document to the last, odd ones from the last to the
        // first. With i at 0 they ask for document 1 and document docs.size().
        const uint32_t n = t % 2 ? static_cast<uint32_t>(docs.size()) - i : i + 1;
        reader.document(n, &out);
        if (out != docs[n - 1]) wrong[t]++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// ---- a finished collection: offsets from ".text.idx.wgt" ----------------------------

// Writes the weighted index of `paragraphs[i]` records per document and the
// paragraph file, and removes ".text.idx".
void finish(const Collection& c, const std::vector<uint32_t>& paragraphs) {
  // Must be read before the file is removed at the end of this function.
  std::vector<uint32_t> idx = c.index();
  qv::le::Writer wgt, para;
  wgt.u32(qv::magic_number('Q', 'V', 't', 'W'));
  para.u32(qv::magic_number('Q', 'V', 'P', 0));
  // The last offset is the end of the text and not a document, so the loop stops one short of it.
  for (size_t i = 0; i + 1 < idx.size(); i++) {
    // Each paragraph repeats the offset of its document. A document with a count of 0 leaves no
    // record at all, and its place has to be worked out from its neighbours.
    for (uint32_t p = 0; p < paragraphs[i]; p++) wgt.u32(idx[i]).f32(1.5f);
    para.u32(paragraphs[i]);
  }
  // A closing record with the end of the text, so that the last document has an upper limit.
  wgt.u32(idx.back()).f32(0.0f);
  write_file(c.file(".text.idx.wgt"), std::string(wgt.bytes().begin(), wgt.bytes().end()));
  write_file(c.file(".invf.paragraph"), std::string(para.bytes().begin(), para.bytes().end()));
  // Without the plain index the reader has no choice but to use the weighted one.
  std::filesystem::remove(c.file(".text.idx"));
}

TEST(TextReader, WeightedIndexOfOneRecordPerDocument) {
  Collection c;
  Docs docs = {"alpha beta", "", "gamma", "delta epsilon"};
  c.build(docs, {"-S"});
  finish(c, {1, 1, 1, 1});
  // With exactly one record per document, record and document numbers agree, and the reader must
  // manage without the paragraph counts. The empty document has a record here too.
  std::filesystem::remove(c.file(".invf.paragraph"));
  expect_round_trip(c, docs, "one record per document");
}

TEST(TextReader, WeightedIndexWithParagraphsAndEmptyDocumentsWithoutRecords) {
  // The literal is split after 0x03 because a hex escape takes in all the hex digits that follow:
  // an "e" right behind it would become part of the escape.
  Docs docs = {"", "", "a\x03 b\x03", "c", "", "", "d\x03" "e\x03" "f", ""};
  // One count per document: none for the empty ones, two for "a" and "b", and three for the last
  // text, whose final paragraph has no end mark.
  std::vector<uint32_t> paragraphs = {0, 0, 2, 1, 0, 0, 3, 0};
  for (const char* method : {"-H", "-B", "-M"}) {
    Collection c;
    c.build(docs, {"-S", "-2", "-k", "0.01", method});
    finish(c, paragraphs);
    if (std::string(method) == "-B") {
      // Empty documents at the end hold bounds that no record gives: only
      // the text index can place them.
      EXPECT_THROW(qv::TextReader(c.dir.path(), "c"), qv::FatalExit);
      // Leaves out only the empty document at the end. Those at the start and in the middle stay,
      // and under method 1 they must still be found.
      Docs shorter(docs.begin(), docs.end() - 1);
      Collection d;
      d.build(shorter, {"-S", "-2", "-k", "0.01", method});
      // The count of the removed document goes too, as finish() pairs counts and documents by
      // position.
      finish(d, std::vector<uint32_t>(paragraphs.begin(), paragraphs.end() - 1));
      expect_round_trip(d, shorter, method);
    } else {
      expect_round_trip(c, docs, method);
    }
  }
}

// ---- damaged and mismatched files ------------------------------------------------

// The offset in a ".text.dict" of the front-coded entries of the
// non-words' list (the first list of the file).
size_t first_entries_offset(const std::string& dict) {
  const auto* b = reinterpret_cast<const unsigned char*>(dict.data());
  size_t at = 4 + qv::COMPRESSION_DICT_HEADER_SIZE;
  // The record opens with the number of codes and the shortest and longest code length; the sizes
  // of all the arrays behind it follow from these three.
  const uint32_t n = qv::le::get_u32(b + at);
  const uint32_t min = qv::le::get_u32(b + at + 4);
  const uint32_t max = qv::le::get_u32(b + at + 8);
  // With 5 codes of lengths 1 to 3 this skips 12 + 12 + 16 + 5 = 45 bytes, and the line below 16
  // more. Only valid when the first list exists, as the fields are read without a check.
  at += 12 + 4 * (max - min + 1) + 4 * (max + 1) + n;  // the Huffman record
  return at + 4 + 4 * (max - min + 1);                  // uncompressed_size, huff_words_size
}

// The FatalExit message of opening the collection, or "" when it opened.
std::string open_error(const Collection& c) {
  // Opening may fail by design, so its error output is collected and dropped. The capture is ended
  // on both paths, since the catch does not leave the function.
  testing::internal::CaptureStderr();
  std::string message;
  try {
    qv::TextReader reader(c.dir.path(), "c");
  } catch (const qv::FatalExit& e) {
    message = e.message;
  }
  testing::internal::GetCapturedStderr();
  return message;
}

TEST(TextReader, DamagedFilesAreNamed) {
  Docs docs = {"one fish two fish", "red fish blue fish", ""};
  struct Case {
    const char* what;
    const char* suffix;
    // A null pointer means that the file is deleted instead of changed. Lambdas without captures
    // convert to this plain function type.
    void (*damage)(std::string&);
    // The file that the message must name, which is not always the one damaged: a changed header
    // in the text shows up as a mismatch with the index.
    const char* named;
  };
  // Byte 4 is the first one after the magic number. Bytes 40 and 44 are the low bytes of the
  // second and third offsets, so swapping them puts the offsets out of order.
  const Case cases[] = {
      {"text cut", ".text", [](std::string& s) { s.pop_back(); }, ".text"},
      {"text header", ".text", [](std::string& s) { s[4] ^= 1; }, ".text.idx"},
      {"text magic", ".text", [](std::string& s) { s[0] ^= 1; }, ".text"},
      {"index cut", ".text.idx", [](std::string& s) { s.resize(s.size() - 4); }, ".text.idx"},
      {"index order", ".text.idx", [](std::string& s) { std::swap(s[40], s[44]); }, ".text.idx"},
      {"dictionary cut", ".text.dict", [](std::string& s) { s.resize(s.size() / 2); }, ".text.dict"},
      {"aux cut", ".text.dict.aux", [](std::string& s) { s.resize(s.size() - 1); }, ".text.dict.aux"},
      {"aux padded", ".text.dict.aux", [](std::string& s) { s += "x"; }, ".text.dict.aux"},
      {"aux missing", ".text.dict.aux", nullptr, ".text.dict.aux"},
      {"dictionary missing", ".text.dict", nullptr, ".text.dict"},
      {"entry sharing more than the one before", ".text.dict",
       [](std::string& s) { s[first_entries_offset(s)] = '\x11'; }, ".text.dict"},
      {"entry longer than a token", ".text.dict",
       [](std::string& s) {
         const size_t at = first_entries_offset(s);
         // The low half of the first control byte tells how many bytes follow it, which leads to
         // the control byte of the second entry. 0xFF there claims 15 shared and 15 new bytes.
         s[at + 1 + (s[at] & 15)] = '\xFF';
       }, ".text.dict"},
      {"entry cut short by the next list", ".text.dict",
       [](std::string& s) { s[first_entries_offset(s)] = '\x0F'; }, ".text.dict"},
      {"entries' total size", ".text.dict",
       [](std::string& s) { s[first_entries_offset(s) - 8]++; }, ".text.dict"},
  };
  for (const Case& k : cases) {
    Collection c;
    // Method 2 is chosen because it writes the auxiliary dictionary that several cases damage.
    c.build(docs, {"-S", "-2", "-k", "0.02", "-D"});
    // The untouched collection must open, so that any error below comes from the damage alone.
    ASSERT_EQ(open_error(c), "");
    if (k.damage) {
      std::string bytes = read_file(c.file(k.suffix));
      k.damage(bytes);
      write_file(c.file(k.suffix), bytes);
    } else {
      std::filesystem::remove(c.file(k.suffix));
    }
    std::string message = open_error(c);
    // The closing quote is part of the search: without it "c.text" would also be found in a
    // message about "c.text.idx".
    EXPECT_NE(message.find("c" + std::string(k.named) + "\""), std::string::npos) << k.what << ": " << message;
  }
}

TEST(TextReader, DocumentNumbersOutsideTheCollectionFail) {
  Collection c;
  c.build({"a", "b"}, {"-S"});
  qv::TextReader reader(c.dir.path(), "c");
  testing::internal::CaptureStderr();
  // Numbers run from 1 to documents(), here 2, so 0 and 3 are the nearest values outside on either
  // side.
  EXPECT_THROW(reader.document(0), qv::FatalExit);
  EXPECT_THROW(reader.document(3), qv::FatalExit);
  testing::internal::GetCapturedStderr();
  // A refused number must leave the reader usable for the next call.
  EXPECT_EQ(reader.document(2), "b");
}

// Damaged document bytes decode to something or fail with a FatalExit;
// never a read outside the data or a loop without end (the sanitizer build
// checks the first).
TEST(TextReader, CorruptDocumentsFailCleanly) {
  Docs docs = stdlib_documents();
  if (docs.empty()) GTEST_SKIP() << "no Python standard library sources found";
  // Twelve documents keep the time down, as each is decoded in 40 rounds for each of the five
  // methods.
  docs.resize(std::min<size_t>(docs.size(), 12));
  for (const char* method : {"-H", "-B", "-D", "-Y", "-M"}) {
    Collection c;
    c.build(docs, {"-S", "-2", "-k", "8", method});
    const std::string good = read_file(c.file(".text"));
    std::mt19937 random(42);
    testing::internal::CaptureStderr();
    int failures = 0;
    for (int round = 0; round < 40; round++) {
      std::string bad = good;
      for (int flips = 0; flips < 3; flips++) {
        // Skips the 36 bytes of magic and header: damage there would stop the reader from opening,
        // and no document would be decoded.
        size_t at = 36 + random() % (bad.size() - 36);
        // Flips a single bit, the smallest damage, which often leaves a code that is still valid
        // but means another token.
        bad[at] = static_cast<char>(bad[at] ^ (1 << (random() % 8)));
      }
      write_file(c.file(".text"), bad);
      qv::TextReader reader(c.dir.path(), "c");
      std::string out;
      for (uint32_t n = 1; n <= reader.documents(); n++) {
        // Caught per document, so that one failure does not keep the remaining ones of the round
        // from being tried.
        try {
          reader.document(n, &out);
        } catch (const qv::FatalExit& e) {
          // Only counted, as damaged bits may also decode to some text; an assertion on the number
          // would tie the test to the exact codes.
          failures++;
          EXPECT_NE(e.message.find("c.text\""), std::string::npos) << e.message;
        }
      }
    }
    // Without its end bit a document cannot be decoded at all.
    std::string bad = good;
    std::vector<uint32_t> idx = c.index();
    // Clears document 2 from its offset up to the next one. The sizes and the index stay as they
    // were, so the reader opens and only the decoding can notice.
    std::fill(bad.begin() + idx[1], bad.begin() + idx[2], '\0');
    write_file(c.file(".text"), bad);
    qv::TextReader reader(c.dir.path(), "c");
    EXPECT_THROW(reader.document(2), qv::FatalExit) << method;
    // The neighbour must still decode, both because its bytes are intact and because the same
    // reader has just failed on document 2.
    EXPECT_EQ(reader.document(1), docs[0]) << method;
    testing::internal::GetCapturedStderr();
    // Puts the count in the test report, where a change in how many damaged documents are detected
    // can be seen.
    RecordProperty(std::string("failures") + method, failures);
  }
}

}  // namespace
