// The text compression pass, its dictionary loader and novel-word numbering:
// file layouts, exact bits of the novel-word codes, statistics lines and
// failures. Round trips through the reader are in test_text_reader.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "commands/commands.h"
#include "lib/bitio_m_mem.h"
#include "lib/le_io.h"
#include "src/text/compression_dict.h"
#include "src/text/novel_words.h"
#include "src/text/compression_pass.h"
#include "src/collection/word_rule.h"
#include "tests/cpp/test_support.h"

namespace {

using qv_test::CommandResult;
using qv_test::read_file;
using qv_test::run_command;
using qv_test::TempDir;
using qv_test::write_file;

// Separators go only between documents. As one at the very end of a source makes no document, an
// empty last document would be lost here, so callers keep the last one non-empty.
std::string join_documents(const std::vector<std::string>& docs) {
  std::string out;
  for (size_t i = 0; i < docs.size(); i++) {
    if (i) out += '\x02';
    out += docs[i];
  }
  return out;
}

// A collection "c" in a scratch directory, built step by step.
struct Build {
  TempDir dir;
  std::string file(const std::string& suffix) const { return dir.file("c" + suffix); }
  // Returns the full path for the passes to read. A second call with the same name overwrites the
  // first, so make() gives the dictionary's source a name of its own.
  std::string source(const std::vector<std::string>& docs, const std::string& name = "src") {
    std::string path = dir.file(name);
    write_file(path, join_documents(docs));
    return path;
  }
  CommandResult pass1(const std::string& src) {
    return run_command(qv::qv_passes_main, {"qv_passes", "-f", "c", "-d", dir.path(), "-T1", src});
  }
  CommandResult dict(std::vector<std::string> options) {
    std::vector<std::string> args = {"qv_compression_dict", "-f", "c", "-d", dir.path()};
    args.insert(args.end(), options.begin(), options.end());
    return run_command(qv::qv_compression_dict_main, args);
  }
  // Options go in before the source path, which has to stay the last argument. Needs the
  // dictionary that dict() leaves in the same directory.
  CommandResult pass2(const std::string& src, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"qv_passes", "-f", "c", "-d", dir.path(), "-T2"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(src);
    return run_command(qv::qv_passes_main, args);
  }
  // Statistics and dictionary from `dict_docs`, then the text of `docs`.
  void make(const std::vector<std::string>& dict_docs, std::vector<std::string> dict_options,
            const std::vector<std::string>& docs, std::vector<std::string> pass2_options = {}) {
    // The three steps depend on each other's files, so the first failure ends make(). A fatal
    // assertion leaves only this function, though: the calling test goes on with its next line.
    CommandResult r = pass1(source(dict_docs, "dict.src"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = dict(std::move(dict_options));
    ASSERT_EQ(r.status, 0) << r.err;
    r = pass2(source(docs), std::move(pass2_options));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<uint32_t> index() const { return qv_test::text_index_offsets(file(".text.idx")); }
  // The compressed bytes of document i (from 0).
  std::string compressed(size_t i) const {
    std::vector<uint32_t> idx = index();
    // Document i runs from its own offset up to the next one. The index holds one offset more than
    // there are documents, so the last document has an end too.
    return read_file(file(".text")).substr(idx[i], idx[i + 1] - idx[i]);
  }
};

// Bits as text, most significant first.
std::string bits_of(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes)
    for (int i = 7; i >= 0; i--) out += (b >> i) & 1 ? '1' : '0';
  return out;
}
// Writes the low n bits of value, most significant first: bits(5, 4) is "0101". With n of 0 the
// result is empty, and testing i before the decrement keeps the unsigned counter from wrapping
// inside the loop.
std::string bits(uint64_t value, unsigned n) {
  std::string out;
  for (unsigned i = n; i-- > 0;) out += (value >> i) & 1 ? '1' : '0';
  return out;
}
// The code of symbol k of a dictionary list.
std::string entry_code(const qv::dict_hash_table& t, uint32_t k) {
  // The code value alone is not enough, since leading zeros belong to the code; the length in
  // clens restores them.
  return bits(t.codes.get()[k], t.hd->clens[k]);
}
std::string token_code(const qv::dict_hash_table& t, const std::string& text) {
  // The table is keyed by strings with a length byte in front, so the plain text is converted
  // before the lookup. A token without an entry is reported and gives "", which lets the caller's
  // comparison fail as well instead of indexing with -1.
  std::string s = qv::str255_make(text);
  int64_t k = t.lookup(reinterpret_cast<const unsigned char*>(s.data()));
  EXPECT_GE(k, 0) << "no entry for \"" << text << "\"";
  return k < 0 ? "" : entry_code(t, static_cast<uint32_t>(k));
}
// The escape is the last symbol of a list. This holds only for dictionaries that have one; in a
// complete dictionary the last symbol is an ordinary token.
std::string escape_code(const qv::dict_hash_table& t) { return entry_code(t, t.num_codes - 1); }

// Bits that a code writes on the memory stream.
template <typename Coder>
std::string coded(Coder code) {
  // Zero filling matters: after the marker bit the rest of the buffer must be zeros, or the search
  // for the last 1 would stop in the wrong place. Code and marker together must fit in 512 bits.
  unsigned char buf[64] = {};
  qv::mem_bitio_state bs;
  qv::BIO_Mem_Encode_Start(buf, sizeof buf, &bs);
  {
    // The inner block ends the writer's life before BIO_Mem_Encode_Done is called on the same
    // state.
    qv::MemBitWriter w(&bs);
    code(w);
    w.put_bits(1, 1);  // marks the end
  }
  qv::BIO_Mem_Encode_Done(&bs);
  std::string all = bits_of(std::string(reinterpret_cast<char*>(buf), sizeof buf));
  // Cuts at the marker, so that zeros at the end of a code survive. A code 010 is stored as
  // 0101000..., the last 1 is at position 3, and the first three characters are the answer.
  return all.substr(0, all.find_last_of('1'));
}

// Loads a dictionary into the global qv::comp_dict for the length of a scope. Tests read that
// global directly, so only one of these should be alive at a time, and pointers into the tables
// end with it. The destructor frees after a failed load too; callers must look at status before
// using the tables.
struct LoadedDict {
  explicit LoadedDict(const std::string& path) {
    qv::msg_prefix = "";  // the commands run before left theirs behind
    status = qv::LoadCompressionDictionary(path.c_str());
  }
  ~LoadedDict() { qv::FreeCompressionDictionary(); }
  int status;
};

// ---- the files of the pass ------------------------------------------------------

TEST(TextPass2, IndexHeaderAndRatioAgreeWithTheDocuments) {
  Build b;
  std::vector<std::string> docs = {"", "one two  three", "x", std::string(300, 'z') + " end"};
  b.make(docs, {"-S"}, docs);
  std::string text = read_file(b.file(".text"));
  std::string idx = read_file(b.file(".text.idx"));
  // Four magic bytes and a 32-byte header make 36, followed by a four-byte offset for each
  // document and one for the end: 56 bytes for these four documents.
  ASSERT_EQ(idx.size(), 36 + 4 * (docs.size() + 1));
  std::vector<uint32_t> offsets = b.index();
  // Offsets count from the start of the text file, whose own magic and header also take 36 bytes,
  // so the first document begins there.
  EXPECT_EQ(offsets.front(), 36u);
  EXPECT_EQ(offsets.back(), text.size());
  // Both files carry the same header behind their differing magic numbers, so either can be
  // checked against the other.
  EXPECT_EQ(text.substr(4, 32), idx.substr(4, 32));

  qv::le::Reader r(reinterpret_cast<const unsigned char*>(text.data()) + 4, 32);
  qv::compressed_text_header h;
  ASSERT_TRUE(qv::get_compressed_text_header(r, &h));
  EXPECT_EQ(h.num_of_docs, docs.size());
  uint32_t words = 0;
  double ratio = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < docs.size(); i++) {
    // The callback gets the class of each token. Adding the class up counts the words, as words
    // are class 1 and non-words class 0. The 300 z's exceed what one length byte can describe, so
    // they count as several words.
    qv::split_document(reinterpret_cast<const unsigned char*>(docs[i].data()), docs[i].size(),
                       [&](int c, const unsigned char*) { words += c; });
    // The header holds the largest ratio of a single document, not the average. The divisor is
    // never 0, because even an empty document takes a byte.
    ratio = std::max(ratio, double(docs[i].size()) / (offsets[i + 1] - offsets[i]));
    bytes += docs[i].size();
  }
  EXPECT_EQ(h.num_of_words, words);
  // The longest document is the last: 300 z's and the four bytes of " end".
  EXPECT_EQ(h.length_of_longest_doc, 304u);
  EXPECT_EQ(h.padding1, 0u);
  EXPECT_DOUBLE_EQ(h.ratio, ratio);
  EXPECT_EQ(h.num_of_bytes, bytes);
  EXPECT_EQ(b.compressed(0), "\x40");
}

// Rebuilds each document's bits by hand: one bit telling whether it opens with a word, the code of
// each token in turn, an end bit, and zeros up to a whole byte. The dictionary comes from the same
// documents, so no token needs the escape.
TEST(TextPass2, PipelineDictionaryCodesEachTokenOnceWithoutEscapes) {
  Build b;
  std::vector<std::string> docs = {"The cat sat on the mat.", "  lead blanks", "12345678 numbers 0x7f!"};
  b.make(docs, {"-S"}, docs);
  LoadedDict d(b.file(".text.dict"));
  ASSERT_EQ(d.status, 0);
  for (size_t i = 0; i < docs.size(); i++) {
    std::string expected = qv::is_word_start(docs[i][0]) ? "1" : "0";
    qv::split_document(reinterpret_cast<const unsigned char*>(docs[i].data()), docs[i].size(),
                       [&](int c, const unsigned char* t) {
                         // Classes have separate tables, and the code must come from the table of
                         // the token's own class.
                         expected += token_code(qv::comp_dict.ht[c], std::string(qv::str255_view(t)));
                       });
    // The end bit is the last 1 of the document, which is what separates real code bits from the
    // zeros of the padding.
    expected += "1";
    while (expected.size() % 8) expected += "0";
    EXPECT_EQ(bits_of(b.compressed(i)), expected) << "document " << i;
  }
}

TEST(TextPass2, EmptyDocumentIsOneByteUnderMethods0To4) {
  for (const char* method : {"-H", "-D", "-Y", "-M", "-B"}) {
    Build b;
    b.make({"a b"}, {"-S", method}, {"", "a"});
    // 0x40 is 01000000: a 0 because no word opens the document, the end bit, and six zeros of
    // padding.
    std::string expected = "\x40";
    // 0x70 is 01110000. Method 1 puts a starting bound for each of the two classes after the
    // opening bit, and both are still 1 in the first document.
    if (std::string(method) == "-B") expected = "\x70";  // delta(1) delta(1) before the end bit
    EXPECT_EQ(b.compressed(0), expected) << method;
  }
}

TEST(TextPass2, CompressionStatisticsLines) {
  Build b;
  std::vector<std::string> docs(5, std::string(600, 'a') + " b");  // 602 bytes each
  b.make(docs, {"-S"}, docs, {"-C", "1"});
  std::vector<uint32_t> idx = b.index();
  // Compressed size of the documents from `from` up to but not including `to`, taken from the
  // index rather than from the statistics under test.
  auto out = [&](size_t from, size_t to) { return long(idx[to] - idx[from]); };
  std::istringstream lines(read_file(b.file(".compression.stats")));
  // A line after documents 2 and 4 (1204 bytes each time), then the rest.
  struct Line { long total, in, out_; };
  // One document of 602 bytes stays under 1024 and two pass it with 1204, hence a line after every
  // second one. The fifth document is left over and gets the closing line. Columns are the running
  // total, then the bytes in and out since the line before.
  std::vector<Line> expected = {{1204, 1204, out(0, 2)}, {2408, 1204, out(2, 4)}, {3010, 602, out(4, 5)}};
  for (const Line& e : expected) {
    long total, in, o;
    double ratio;
    ASSERT_TRUE(lines >> total >> in >> o >> ratio);
    EXPECT_EQ(total, e.total);
    EXPECT_EQ(in, e.in);
    EXPECT_EQ(o, e.out_);
    // The file prints six decimals, so the ratio read back can be off by rounding and is compared
    // with a tolerance.
    EXPECT_NEAR(ratio, double(o) / in, 1e-6);
  }
  long extra;
  EXPECT_FALSE(lines >> extra);
}

// The only document fills the interval exactly, so its line is already written when the run ends.
// The closing line then covers 0 bytes in and 0 out, where a plain division would be 0/0; the
// ratio must be printed as zero.
TEST(TextPass2, FinalStatisticsLineAfterAnExactPointHasNoNaN) {
  Build b;
  std::vector<std::string> docs = {std::string(1022, 'q') + " r"};  // exactly 1024 bytes
  b.make(docs, {"-S"}, docs, {"-C", "1"});
  std::string stats = read_file(b.file(".compression.stats"));
  EXPECT_NE(stats.find("\n1024 0 0 0.000000\n"), std::string::npos) << stats;
}

TEST(TextPass2, StaleAuxDictionaryRemovedUnlessNovelWordsAreNumbered) {
  Build b;
  // The default method writes no auxiliary dictionary. A file left by an earlier build would
  // describe novel words that the new text does not have, so the pass has to delete it.
  write_file(b.file(".text.dict.aux"), "stale");
  b.make({"a b"}, {"-S"}, {"a b"});
  EXPECT_FALSE(qv_test::file_exists(b.file(".text.dict.aux")));
  // The second build reuses the directory; "c" is not in the dictionary, and -D numbers it, so
  // this time the file has to exist.
  b.make({"a b"}, {"-S", "-D"}, {"a b c"});
  EXPECT_TRUE(qv_test::file_exists(b.file(".text.dict.aux")));
}

// A complete dictionary has no escape, so a word outside it cannot be coded at all and the run has
// to stop. The first document is fine on purpose: the failure comes in the middle of processing,
// not during init.
TEST(TextPass2, UnknownWordInACompleteDictionaryStopsTheRun) {
  Build b;
  CommandResult r = b.pass1(b.source({"alpha beta"}, "dict.src"));
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(b.dict({"-C"}).status, 0);
  r = b.pass2(b.source({"alpha beta", "alpha gamma"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unknown word \"gamma\""), std::string::npos) << r.err;
  EXPECT_NE(r.message.find("Error during processing of \"text.pass2\""), std::string::npos);
  // The process can build again after the failed run.
  r = b.pass2(b.source({"beta alpha"}));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(TextPass2, DocumentThatDoesNotFitTheBufferFails) {
  Build b;
  // One-byte words and non-words of random bytes, none of them in a
  // dictionary of "a" and "b": spelled out with the long codes of unseen
  // bytes, each costs more than a byte.
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Byte 2 is left out because it would split the document. Word bytes are left out so that each
  // of these forms a one-byte non-word between two letters.
  std::string others;
  for (int c = 0; c < 256; c++)
    if (c != 2 && !qv::is_word_start(static_cast<unsigned char>(c))) others += static_cast<char>(c);
  // A fixed seed with plain remainders gives the same noise on every platform; the standard fixes
  // the output of mt19937 but not that of its distributions.
  std::mt19937 random(7);
  std::string noise;
  // 4095 pairs are 8190 bytes, just under 8 KB. The source text is thus no larger than that, and
  // the overrun comes from codes longer than the bytes they replace.
  for (int i = 0; i < 4095; i++) {
    noise += letters[random() % letters.size()];
    noise += others[random() % others.size()];
  }
  std::string ab;
  for (int i = 0; i < 1000; i++) ab += "a b ";
  CommandResult r = b.pass1(b.source({ab}, "dict.src"));
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(b.dict({"-S"}).status, 0);
  r = b.pass2(b.source({noise}), {"-b", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The end of the buffer was probably overrun"), std::string::npos) << r.err;
}

// No dictionary is built, so pass 2 fails before it sees a document. The message must therefore
// name the init, where a bad document gives "during processing".
TEST(TextPass2, MissingDictionaryFailsTheInit) {
  Build b;
  CommandResult r = b.pass2(b.source({"a"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unable to open"), std::string::npos) << r.err;
  EXPECT_NE(r.message.find("Error during init of \"text.pass2\""), std::string::npos);
}

// ---- the loader -----------------------------------------------------------------

TEST(CompDictLoader, FrontCodedEntriesAndDiskCounts) {
  Build b;
  ASSERT_EQ(b.pass1(b.source({"hello helps"}, "dict.src")).status, 0);
  ASSERT_EQ(b.dict({"-C"}).status, 0);
  std::string file = read_file(b.file(".text.dict"));
  // Each entry starts with a byte whose high half counts the bytes shared with the entry before
  // and whose low half counts the new ones. 0x05 shares none and adds "hello"; 0x32 keeps "hel"
  // and adds "ps". That is nine bytes in all.
  EXPECT_NE(file.find(std::string("\x05hello\x32ps", 9)), std::string::npos);
  LoadedDict d(b.file(".text.dict"));
  ASSERT_EQ(d.status, 0);
  const qv::dict_hash_table& words = qv::comp_dict.ht[qv::WORD_CLASS];
  // Two words and the empty token, which takes index 0 and moves the real words up to 1 and 2.
  ASSERT_EQ(words.num_codes, 3u);
  EXPECT_EQ(qv::str255_view(words.words[1]), "hello");
  EXPECT_EQ(qv::str255_view(words.words[2]), "helps");
  EXPECT_EQ(words.lookup(reinterpret_cast<const unsigned char*>("\x05helps")), 2);
  // "help" is the beginning of an entry but not an entry itself; the lookup has to compare lengths
  // as well as bytes.
  EXPECT_EQ(words.lookup(reinterpret_cast<const unsigned char*>("\x04help")), -1);
  // Without an escape nothing is ever spelled out, so neither class has codes for characters.
  EXPECT_FALSE(qv::comp_dict.has_char_codes[0] || qv::comp_dict.has_char_codes[1]);
  // A complete dictionary is header and word lists only.
  EXPECT_EQ(qv::comp_dict.Words_disk, file.size());
}

// The escape and the empty token both have the empty text. If the escape were entered in the hash
// table, looking up the empty token could return the escape's code, so it must be reachable only
// by its position at the end.
TEST(CompDictLoader, StaticDictionaryKeepsTheEscapeOutOfTheTable) {
  Build b;
  ASSERT_EQ(b.pass1(b.source({"to be or not to be"}, "dict.src")).status, 0);
  ASSERT_EQ(b.dict({"-S"}).status, 0);
  LoadedDict d(b.file(".text.dict"));
  ASSERT_EQ(d.status, 0);
  for (int c = 0; c < 2; c++) {
    const qv::dict_hash_table& t = qv::comp_dict.ht[c];
    ASSERT_TRUE(qv::comp_dict.has_table[c]);
    // num_words in the header does not count the escape; the loaded list has one symbol more.
    EXPECT_EQ(t.num_codes, qv::comp_dict.cdh.num_words[c] + 1);
    EXPECT_EQ(t.words[t.num_codes - 1][0], 0);  // the escape has the empty text
    EXPECT_EQ(t.lookup(reinterpret_cast<const unsigned char*>("")), 0);  // the empty token
    EXPECT_TRUE(qv::comp_dict.has_char_codes[c]);
    EXPECT_EQ(qv::comp_dict.char_huff[c].num_codes, 256);
    EXPECT_EQ(qv::comp_dict.lens_huff[c].num_codes, 16);
  }
  // The two disk counts split the file between word lists and spelling codes, and together they
  // must account for every byte.
  EXPECT_EQ(qv::comp_dict.Words_disk + qv::comp_dict.Chars_disk, read_file(b.file(".text.dict")).size());
}

// A budget of 0 leaves both classes without a list. Each token then has to be spelled out, so the
// loader must go on to the character codes even though it found no table.
TEST(CompDictLoader, PartialDictionaryWithoutListsStillReadsTheSpellingCodes) {
  Build b;
  ASSERT_EQ(b.pass1(b.source({"to be or not to be"}, "dict.src")).status, 0);
  ASSERT_EQ(b.dict({"-P", "-1", "-k", "0"}).status, 0);
  LoadedDict d(b.file(".text.dict"));
  ASSERT_EQ(d.status, 0);
  for (int c = 0; c < 2; c++) {
    EXPECT_FALSE(qv::comp_dict.has_table[c]);
    EXPECT_TRUE(qv::comp_dict.has_char_codes[c]);
  }
}

TEST(CompDictLoader, DamagedFilesFailWithoutCrashing) {
  Build b;
  ASSERT_EQ(b.pass1(b.source({"to be or not to be, that is the question"}, "dict.src")).status, 0);
  ASSERT_EQ(b.dict({"-S"}).status, 0);
  const std::string good = read_file(b.file(".text.dict"));
  const std::string path = b.dir.file("bad.text.dict");
  // The first entry of class 0 claims a prefix of a previous entry it does not have.
  size_t entries = 4 + qv::COMPRESSION_DICT_HEADER_SIZE;
  {
    LoadedDict d(b.file(".text.dict"));
    ASSERT_EQ(d.status, 0);
    const qv::huff_data& hd = qv::comp_dict.cfh[0].hd;
    size_t lengths = static_cast<size_t>(hd.maxcodelen - hd.mincodelen + 1);
    // Skips the Huffman record: three 32-bit fields, two arrays of 32-bit values, and one length
    // byte per code. Then come the text size and another array by code length. With lengths from 2
    // to 4 that is 12 + 12 + 20 + num_codes + 4 + 12 bytes.
    entries += 12 + 4 * lengths + 4 * static_cast<size_t>(hd.maxcodelen + 1) + hd.num_codes + 4 + 4 * lengths;
  }
  std::string bad = good;
  ASSERT_EQ(bad[entries], '\0');  // the empty token
  // 0x11 claims one shared byte and one new one, but the first entry has nothing before it to
  // share.
  bad[entries] = '\x11';
  // Keeps the expected error messages out of the test log. Only one capture can be active, so each
  // must be collected before the next begins.
  testing::internal::CaptureStderr();
  // Tries each length up to 200, where the header and first tables lie, then every eleventh to
  // save time. The full length is never reached, so each load must fail.
  for (size_t cut = 0; cut < good.size(); cut += cut < 200 ? 1 : 11) {
    write_file(path, good.substr(0, cut));
    LoadedDict d(path);
    EXPECT_EQ(d.status, -1) << "cut at " << cut;
  }
  write_file(path, bad);
  EXPECT_EQ(LoadedDict(path).status, -1);
  testing::internal::GetCapturedStderr();

  struct Case { size_t offset; uint32_t value; const char* message; };
  // Offsets 4 and 8 are the first two header fields after the magic number. Novel methods run from
  // 0 to 4, so 5 is the first value out of range.
  for (Case k : {Case{4, 7, "Bad dictionary kind"}, Case{8, 5, "Bad novel method"}}) {
    std::string patched = good;
    unsigned char field[4];
    qv::le::put_u32(field, k.value);
    patched.replace(k.offset, 4, reinterpret_cast<char*>(field), 4);
    write_file(path, patched);
    testing::internal::CaptureStderr();
    try {
      // A bad field ends in a FatalExit thrown out of the constructor, unlike a truncated file,
      // which returns -1. Reaching the next line means that the value was accepted.
      LoadedDict d(path);
      ADD_FAILURE() << "no fatal error for " << k.message;
    } catch (const qv::FatalExit& e) {
      EXPECT_NE(e.message.find(k.message), std::string::npos) << e.message;
    }
    testing::internal::GetCapturedStderr();
  }
}

// ---- novel-word numbering ----------------------------------------------------------

TEST(NovelWords, BlockRangesOfMethods3And4) {
  qv::novel_blocks blocks;
  qv::make_novel_blocks(100, &blocks);
  // Each block holds twice the size of the one before, less one: 100, 199, 397, 793. The ranges
  // count from 0, while the numbers being coded count from 1.
  const uint64_t expected[][2] = {{0, 99}, {100, 298}, {299, 695}, {696, 1488}};
  for (int j = 0; j < 4; j++) {
    EXPECT_EQ(blocks.blk_start[j], expected[j][0]) << j;
    EXPECT_EQ(blocks.blk_end[j], expected[j][1]) << j;
  }
  auto blocked = [&](uint32_t x) { return coded([&](qv::MemBitWriter& w) { qv::blocked_encode(w, x, blocks); }); };
  auto pair = [](auto first, auto second) {
    return coded([&](qv::MemBitWriter& w) { first(w); second(w); });
  };
  EXPECT_EQ(blocked(1), pair([](auto& w) { qv::gamma_encode(w, 1, nullptr); },
                             [](auto& w) { qv::binary_encode(w, 1, 100, nullptr); }));
  // 150 is 149 counted from 0, which falls in the second block. That block starts at 100, so the
  // number is the 50th of its 199.
  EXPECT_EQ(blocked(150), pair([](auto& w) { qv::gamma_encode(w, 2, nullptr); },
                               [](auto& w) { qv::binary_encode(w, 50, 199, nullptr); }));
  // Every number round-trips, the last ones of each range included.
  for (uint32_t x : {1u, 100u, 101u, 299u, 300u, 696u, 1489u, 4000000000u}) {
    unsigned char buf[32] = {};
    qv::mem_bitio_state bs;
    qv::BIO_Mem_Encode_Start(buf, sizeof buf, &bs);
    { qv::MemBitWriter w(&bs); qv::blocked_encode(w, x, blocks); }
    qv::BIO_Mem_Encode_Done(&bs);
    qv::BIO_Mem_Decode_Start(buf, sizeof buf, &bs);
    qv::MemBitReader r(&bs);
    uint32_t back = 0;
    ASSERT_TRUE(qv::blocked_decode(r, blocks, &back));
    EXPECT_EQ(back, x);
  }
}

TEST(NovelWords, Method1CodesAndTheNextDocumentsOpening) {
  Build b;
  // "x" and "y" are novel words; " " is in the dictionary.
  b.make({"a b a"}, {"-S", "-B"}, {"x y x", "a"});
  LoadedDict d(b.file(".text.dict"));
  ASSERT_EQ(d.status, 0);
  const qv::dict_hash_table& words = qv::comp_dict.ht[qv::WORD_CLASS];
  const qv::dict_hash_table& gaps = qv::comp_dict.ht[qv::NON_WORD_CLASS];
  const std::string esc = escape_code(words), blank = token_code(gaps, " ");
  // binary(1, 1) is no bits, binary(2, 2) the bit 1, binary(1, 3) the bit 0.
  std::string expected = "1" "1" "1" + esc + "" + blank + esc + "1" + blank + esc + "0" + "1";
  while (expected.size() % 8) expected += "0";
  EXPECT_EQ(bits_of(b.compressed(0)), expected);
  // binary_start of the words is 3 now: delta(3) is 0101.
  EXPECT_EQ(bits_of(b.compressed(1)).substr(0, 6), "1" "1" "0101");
  std::string aux = read_file(b.file(".text.dict.aux"));
  // Each class has a count, a byte size and then its strings. The non-words are all zero; the
  // words are two strings of two bytes each, counting their length bytes.
  EXPECT_EQ(aux.substr(4), std::string("\0\0\0\0\0\0\0\0\2\0\0\0\4\0\0\0\1x\1y", 20));
}

// Unlike method 1 there are no bounds at the opening: the first bit, the escape, the number 1 as a
// single bit, and the end bit.
TEST(NovelWords, Method2FirstNovelWordIsTheBitOne) {
  Build b;
  b.make({"a b a"}, {"-S", "-D"}, {"z"});
  LoadedDict d(b.file(".text.dict"));
  ASSERT_EQ(d.status, 0);
  std::string expected = "1" + escape_code(qv::comp_dict.ht[qv::WORD_CLASS]) + "1" + "1";
  while (expected.size() % 8) expected += "0";
  EXPECT_EQ(bits_of(b.compressed(0)), expected);
}

TEST(NovelWords, Method4RenumbersWithinADocumentOnly) {
  Build b;
  std::string first;
  // Uses up the novel numbers 1 to 39, so that "w" becomes number 40 of the whole collection.
  for (int i = 1; i <= 39; i++) {
    first += 'n';
    first += std::to_string(i);
    first += ' ';
  }
  b.make({"a b a"}, {"-S", "-M"}, {first, "w w", "w"});
  LoadedDict d(b.file(".text.dict"));
  ASSERT_EQ(d.status, 0);
  const qv::dict_hash_table& words = qv::comp_dict.ht[qv::WORD_CLASS];
  const std::string esc = escape_code(words);
  qv::novel_blocks blocks;
  // The first block is as large as the word list, so the code lengths depend on the dictionary and
  // cannot be written as constants here.
  qv::make_novel_blocks(qv::comp_dict.cdh.num_words[qv::WORD_CLASS], &blocks);
  auto number = [&](uint32_t x) { return coded([&](qv::MemBitWriter& w) { qv::blocked_encode(w, x, blocks); }); };
  std::string blank = token_code(qv::comp_dict.ht[qv::NON_WORD_CLASS], " ");
  // At its first use "w" has its collection number 40. As the first novel word of this document it
  // then gets number 1, which makes the repeat cheaper.
  std::string expected = "1" + esc + number(40) + blank + esc + number(1) + "1";
  while (expected.size() % 8) expected += "0";
  EXPECT_EQ(bits_of(b.compressed(1)), expected);
  // The renumbering is undone for the next document, where "w" is 40 again. That lets a document
  // be decoded without the ones before it.
  expected = "1" + esc + number(40) + "1";
  while (expected.size() % 8) expected += "0";
  EXPECT_EQ(bits_of(b.compressed(2)), expected);
}

TEST(NovelWords, AuxDictionaryWithoutNovelWordsIsTwentyBytes) {
  Build b;
  b.make({"a b a"}, {"-S", "-Y"}, {"b a"});
  // The file is written even when there is nothing to list: the magic number, then a zero count
  // and a zero size for each of the two classes.
  EXPECT_EQ(read_file(b.file(".text.dict.aux")),
            std::string("DAVQ", 4) + std::string(16, '\0'));
}

}  // namespace
