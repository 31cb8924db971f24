// The first inversion pass: the three files decoded and checked against
// counts made here, chunking with a small buffer over real text, paragraphs,
// statistics lines, failures, and the allocation-free inner loop.
#include <gtest/gtest.h>

#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/bitio_gen.h"
#include "lib/bitio_m_mem.h"
#include "lib/le_io.h"
#include "lib/local_strings.h"
#include "lib/xmalloc.h"
#include "src/collection/build_settings.h"
#include "src/invert/inversion_pass1.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;
namespace fs = std::filesystem;

namespace {

// ---- decoding the files ------------------------------------------------------------

struct DictEntry {
  std::string stem;
  // In the counts made here, fcnt is the number of documents that hold the stem and wcnt the
  // number of its occurrences, so fcnt never exceeds wcnt. At level 3 a paragraph counts as a
  // document.
  uint32_t fcnt, wcnt;
  bool operator==(const DictEntry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const DictEntry& e) {
  return os << "{\"" << e.stem << "\" " << e.fcnt << " " << e.wcnt << "}";
}

struct Dict {
  invf_dict_header h{};
  std::vector<DictEntry> entries;
};

// Rebuilds the front-coded stems: each entry gives the length p of the prefix shared with the
// previous stem, the length s of the rest, those s bytes, then fcnt and wcnt. After "ab", the
// entry p 2, s 1, "c" is "abc". The size fields of the header are recomputed on the way and
// compared at the end. A failed ASSERT leaves only this function, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void read_dict(const std::string& path, Dict* d) {
  std::string file = read_file(path);
  le::Reader r(bytes(file), file.size());
  ASSERT_EQ(r.u32(), MAGIC_STEM_DICT);
  invf_dict_header& h = d->h;
  h.lookback = r.u32();
  h.dict_size = r.u32();
  h.total_bytes = r.u32();
  h.index_string_bytes = r.u32();
  h.input_bytes = r.u32();
  h.num_of_docs = r.u32();
  h.static_num_of_docs = r.u32();
  h.num_of_words = r.u32();
  h.stem_method = r.u32();
  std::string prev;
  uint32_t total = 0, index_bytes = 0;
  // The test of r.ok() keeps a damaged dict_size from driving the loop far past the end of the
  // file.
  for (uint32_t i = 0; i < h.dict_size && r.ok(); i++) {
    uint8_t p = r.u8(), s = r.u8();
    // The first entry has no predecessor, so its prefix length must be 0.
    ASSERT_LE(p, prev.size()) << "entry " << i;
    const unsigned char* rest = r.take(s);
    if (!rest) break;
    DictEntry e{prev.substr(0, p) + std::string(reinterpret_cast<const char*>(rest), s), 0, 0};
    e.fcnt = r.u32();
    e.wcnt = r.u32();
    // The total counts each stem in full plus a length byte, while index_bytes counts only what
    // front coding stores, the rest and its two length bytes. For "ab", "abc", "abd" that is 3 + 4
    // + 4 = 11 against 4 + 3 + 3 = 10.
    total += static_cast<uint32_t>(e.stem.size()) + 1;
    index_bytes += s + 2;
    prev = e.stem;
    d->entries.push_back(e);
  }
  ASSERT_TRUE(r.ok()) << "truncated " << path;
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(h.lookback, 4u);
  EXPECT_EQ(h.total_bytes, total);
  EXPECT_EQ(h.index_string_bytes, index_bytes);
  EXPECT_EQ(h.static_num_of_docs, h.num_of_docs);
}

// What is left of a memory stream after its last code must be the zero
// padding of its last byte.
void expect_only_padding(mem_bitio_state& bs) {
  // Btg is taken as the number of unread bits at the low end of Buff. With 3 left the mask is 7,
  // so only those three bits must be zero.
  EXPECT_EQ(bs.Remaining, 0) << "bytes after the last code";
  if (bs.Btg > 0) {
    EXPECT_EQ(bs.Buff & ((1u << bs.Btg) - 1), 0u) << "padding bits not zero";
  }
}

// One record of the chunk file. Its counts cover the stems met up to the end of the chunk, with
// (0, 0) for a stem that is known but absent from it.
struct Chunk {
  uint32_t docs, mem, stems;
  std::vector<std::pair<uint32_t, uint32_t>> counts;  // (w, d) by occurrence index
};

// Reads the magic number and the largest chunk memory, 4 bytes each, then one gamma-coded bit
// stream. A chunk is docs + 1, mem + 1, stems + 1 and the counts of its stems. The smallest file
// has 9 bytes, since even an empty stream needs one byte for its end mark.
void read_chunks(const std::string& path, uint32_t* max_mem, std::vector<Chunk>* chunks) {
  std::string file = read_file(path);
  ASSERT_GE(file.size(), 9u);
  ASSERT_EQ(le::get_u32(bytes(file)), MAGIC_CHUNK);
  *max_mem = le::get_u32(bytes(file) + 4);
  mem_bitio_state bs;
  BIO_Mem_Decode_Start(reinterpret_cast<uint8_t*>(file.data()) + 8,
                       static_cast<int32_t>(file.size() - 8), &bs);
  {
    // The reader lives in a block of its own so that it is gone before expect_only_padding looks
    // at the state behind it.
    MemBitReader r(&bs);
    for (;;) {
      Chunk c;
      // Gamma codes start at 1, so values that may be 0 are stored one higher. A document count of
      // 0 is the end mark, which means that a real chunk has at least one document.
      c.docs = gamma_decode(r, nullptr) - 1;
      if (c.docs == 0) break;
      c.mem = gamma_decode(r, nullptr) - 1;
      c.stems = gamma_decode(r, nullptr) - 1;
      for (uint32_t i = 0; i < c.stems; i++) {
        uint32_t w = gamma_decode(r, nullptr) - 1;
        // A stem with w of 0 or 1 has d equal to w, so d is stored only for larger w. It is then
        // at least 1 and needs no offset: w 3, d 2 is gamma(4), gamma(2).
        uint32_t d = w > 1 ? gamma_decode(r, nullptr) : w;
        c.counts.emplace_back(w, d);
      }
      chunks->push_back(std::move(c));
    }
  }
  expect_only_padding(bs);
}

// The ordinal of each stem, by occurrence index.
void read_trans(const std::string& path, uint32_t dict_size, std::vector<uint32_t>* ordinals) {
  std::string file = read_file(path);
  // Four bytes are enough here, because a dictionary without stems leaves only the magic number
  // and no codes.
  ASSERT_GE(file.size(), 4u);
  ASSERT_EQ(le::get_u32(bytes(file)), MAGIC_CHUNK_TRANS);
  mem_bitio_state bs;
  BIO_Mem_Decode_Start(reinterpret_cast<uint8_t*>(file.data()) + 4,
                       static_cast<int32_t>(file.size() - 4), &bs);
  {
    MemBitReader r(&bs);
    // Each code holds the ordinal plus 1 under the bound dict_size + 1, so the same bound must be
    // used to read it. With 3 stems the bound is 4 and each code takes two bits.
    for (uint32_t i = 0; i < dict_size; i++) ordinals->push_back(binary_decode(r, dict_size + 1, nullptr) - 1);
  }
  expect_only_padding(bs);
}

struct Files {
  Dict dict;
  uint32_t max_mem = 0;
  std::vector<Chunk> chunks;
  std::vector<uint32_t> ordinals;
};

// ---- counts made here ------------------------------------------------------------------

struct Truth {
  std::map<std::string, DictEntry> stems;  // `compare` order
  // Position i in this list is occurrence index i, the index that the chunk counts and the
  // translation file use.
  std::vector<std::string> first_met;
  uint32_t docs = 0, words = 0, bytes = 0;
};

// Documents as the inverted file counts them: paragraphs at level 3.
std::vector<std::string> units(const std::vector<std::string>& docs, int level) {
  // Only level 3 splits documents. A 0x03 ends its paragraph and stays in it, so the byte totals
  // still add up to the input: "a", 0x03, 0x03, "a" gives three units of 2, 1 and 1 bytes. An
  // empty document gives none, and nothing follows a final 0x03.
  if (level != 3) return docs;
  std::vector<std::string> out;
  for (const auto& d : docs) {
    size_t start = 0;
    for (size_t i = 0; i < d.size(); i++)
      if (d[i] == '\x03') {
        out.push_back(d.substr(start, i + 1 - start));
        start = i + 1;
      }
    if (start < d.size()) out.push_back(d.substr(start));
  }
  return out;
}

// Makes the expected counts with the library's own word parser and stemmer, but with plain maps in
// place of the hash table and chunks. An error in the parser itself would therefore show on both
// sides; the cases with entries written out by hand are there to catch that.
Truth count_stems(const std::vector<std::string>& docs, int level, int method) {
  Truth t;
  for (const auto& u : units(docs, level)) {
    t.docs++;
    t.bytes += static_cast<uint32_t>(u.size());
    std::set<std::string> in_doc;
    for_each_stem_word(bytes(u), u.size(), method, [&](unsigned char* w) {
      std::string stem(str255_view(w));
      t.words++;
      auto [it, fresh] = t.stems.try_emplace(stem, DictEntry{stem, 0, 0});
      if (fresh) t.first_met.push_back(stem);
      it->second.wcnt++;
      // The set is new for each unit, so fcnt rises at the first occurrence in a unit only. "the
      // dog the" adds 2 to wcnt of "the" and 1 to its fcnt.
      if (in_doc.insert(stem).second) it->second.fcnt++;
    });
  }
  return t;
}

// The map iterates in dictionary order, so the result can be compared with the decoded entries
// position by position.
std::vector<DictEntry> entries_of(const Truth& t) {
  std::vector<DictEntry> v;
  for (const auto& [stem, e] : t.stems) v.push_back(e);
  return v;
}

class IvfPass1 : public testing::Test {
 protected:
  // The base path and the allocation hooks are global to the process, so they are put back even
  // when a test has failed early.
  void TearDown() override {
    set_basepath(nullptr);
    reset_allocation_hooks();
  }
  // Runs the first pass alone over the documents, with the collection name "c" in the test's own
  // directory. A later call in the same test works on the same file names, so results must be read
  // before the next run.
  CommandResult run(const std::vector<std::string>& docs, std::vector<std::string> options) {
    write_file(dir.file("in"), terminated_source(docs));
    std::vector<std::string> args = {"qv_passes", "-f", "c", "-d", dir.path(), "-I1"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir.file("in"));
    return run_command(qv_passes_main, args);
  }
  // The dictionary comes first because the translation file does not give its own length:
  // read_trans needs dict_size from the header.
  void read_all(Files* f) {
    ASSERT_NO_FATAL_FAILURE(read_dict(dir.file("c.invf.dict"), &f->dict));
    ASSERT_NO_FATAL_FAILURE(read_chunks(dir.file("c.invf.chunk"), &f->max_mem, &f->chunks));
    ASSERT_NO_FATAL_FAILURE(read_trans(dir.file("c.invf.chunk.trans"), f->dict.h.dict_size, &f->ordinals));
  }
  // Every cross-check between the files and the counts made here.
  void check_against_truth(const Files& f, const Truth& t, const char* name) {
    EXPECT_EQ(f.dict.entries, entries_of(t)) << name;
    EXPECT_EQ(f.dict.h.num_of_docs, t.docs) << name;
    EXPECT_EQ(f.dict.h.num_of_words, t.words) << name;
    EXPECT_EQ(f.dict.h.input_bytes, t.bytes) << name;
    // The order must be strict, which also rules out a stem listed twice. The stems get their
    // length byte back because compare works on that form.
    for (size_t i = 1; i < f.dict.entries.size(); i++) {
      std::string a = str255_make(f.dict.entries[i - 1].stem), b = str255_make(f.dict.entries[i].stem);
      ASSERT_LT(compare(bytes(a), bytes(b)), 0) << name << ": entry " << i;
    }

    // The translation file maps first-met order to dictionary order.
    ASSERT_EQ(f.ordinals.size(), t.first_met.size()) << name;
    for (size_t i = 0; i < f.ordinals.size(); i++) {
      // This bound is checked first because the ordinal is used as an index on the next line and
      // again in the totals at the end.
      ASSERT_LT(f.ordinals[i], f.dict.entries.size()) << name;
      ASSERT_EQ(f.dict.entries[f.ordinals[i]].stem, t.first_met[i]) << name << ": index " << i;
    }

    // Chunk totals per stem and in all are the dictionary's.
    std::vector<uint64_t> w(t.first_met.size()), d(t.first_met.size());
    uint64_t docs = 0;
    uint32_t stems_before = 0, max_mem = 0;
    for (const Chunk& c : f.chunks) {
      docs += c.docs;
      max_mem = std::max(max_mem, c.mem);
      // Occurrence indexes are handed out in order of first meeting and never taken back, so each
      // chunk describes a prefix of the same list that is at least as long as the one before.
      EXPECT_GE(c.stems, stems_before) << name << ": stems met so far never fall";
      stems_before = c.stems;
      ASSERT_LE(c.stems, w.size()) << name;
      for (size_t i = 0; i < c.stems; i++) {
        auto [cw, cd] = c.counts[i];
        EXPECT_LE(cd, cw);
        EXPECT_LE(cd, c.docs);
        // Stems beyond c.stems were not yet met in this chunk and add nothing, so summing by index
        // over all chunks must give the dictionary's counts.
        w[i] += cw;
        d[i] += cd;
      }
    }
    EXPECT_EQ(docs, t.docs) << name;
    EXPECT_EQ(f.max_mem, max_mem) << name;
    if (!f.chunks.empty()) {
      // No stem can be met after the last chunk, so that one has to list them all.
      EXPECT_EQ(stems_before, t.first_met.size()) << name;
    }
    for (size_t i = 0; i < w.size(); i++) {
      const DictEntry& e = f.dict.entries[f.ordinals[i]];
      ASSERT_EQ(w[i], e.wcnt) << name << ": " << e.stem;
      ASSERT_EQ(d[i], e.fcnt) << name << ": " << e.stem;
    }
  }
  TempDir dir;
};

}  // namespace

TEST_F(IvfPass1, EmptyCollection) {
  auto result = run({}, {"-s", "3"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The length 4 is given because the literal starts with a zero byte. The stream is the end mark
  // alone: gamma(1) is the single bit 1, padded to 0x80.
  EXPECT_EQ(read_file(dir.file("c.invf.chunk")), std::string("\0CVQ", 4) + u32le(0) + "\x80");
  EXPECT_EQ(read_file(dir.file("c.invf.chunk.trans")), std::string("\0cVQ", 4));
  // Nine header words follow the magic number. With no input all are zero except the first, the
  // lookback of 4, and the last, the stemming method 3 from the options.
  std::string header = u32le(4) + u32le(0) + u32le(0) + u32le(0) + u32le(0) + u32le(0) + u32le(0) +
                       u32le(0) + u32le(3);
  EXPECT_EQ(read_file(dir.file("c.invf.dict")), std::string("\0SVQ", 4) + header);
}

TEST_F(IvfPass1, SmallCollectionByteForByte) {
  // Stems first met as the, cat, dog; ordinals cat 0, dog 1, the 2.
  auto result = run({"the cat", "the dog the"}, {});
  ASSERT_EQ(result.status, 0) << result.err;
  // One chunk: D 2; M = bblock bounds (the: 2 of 2, cat and dog: 1 of 2)
  // plus the 5 occurrences, in bytes.
  uint32_t m = (BIO_Bblock_Bound(2, 2) + 2 * BIO_Bblock_Bound(2, 1) + 5 + 7) / 8;
  uint64_t bits = 0;
  int nbits = 0;
  // Appends gamma(x) by shifting in x at its code length, which leaves the leading zeros in place:
  // 4 has 3 significant bits, so it takes 5 bits, 00100. Everything gathers in one 64-bit word, so
  // this serves only short streams.
  auto gamma = [&](uint32_t x) {
    int n = std::bit_width(x) * 2 - 1;
    bits = (bits << n) | x;
    nbits += n;
  };
  gamma(3);                          // D + 1
  gamma(m + 1);                      // M + 1
  gamma(4);                          // s + 1
  gamma(4), gamma(2);                // the: w 3, d 2
  gamma(2);                          // cat: w 1
  gamma(2);                          // dog: w 1
  gamma(1);                          // end mark
  std::string stream;
  // Pads to a whole byte: 21 bits are shifted by 3 to make 24. The outer remainder makes the shift
  // 0 when the byte is already full. The shift must come before nbits changes, since both lines
  // compute it from the old value.
  bits <<= (8 - nbits % 8) % 8;
  nbits += (8 - nbits % 8) % 8;
  for (int i = nbits - 8; i >= 0; i -= 8) stream += static_cast<char>(bits >> i);
  EXPECT_EQ(read_file(dir.file("c.invf.chunk")), std::string("\0CVQ", 4) + u32le(m) + stream);

  // binary(x, 4) for x = 3, 1, 2: two bits each.
  EXPECT_EQ(read_file(dir.file("c.invf.chunk.trans")), std::string("\0cVQ", 4) + "\x84");

  std::string entries = std::string("\0\3cat", 5) + u32le(1) + u32le(1) +
                        std::string("\0\3dog", 5) + u32le(1) + u32le(1) +
                        std::string("\0\3the", 5) + u32le(2) + u32le(3);
  // Stem bytes are 3 x (3 + 1) = 12, index bytes 3 x (3 + 2) = 15, and input bytes 7 + 11 = 18,
  // without the separators. Then come 2 documents, twice, 5 words and method 0.
  std::string header = u32le(4) + u32le(3) + u32le(12) + u32le(15) + u32le(18) + u32le(2) +
                       u32le(2) + u32le(5) + u32le(0);
  EXPECT_EQ(read_file(dir.file("c.invf.dict")), std::string("\0SVQ", 4) + header + entries);
}

TEST_F(IvfPass1, DictionaryAndDocumentsForSmallCases) {
  using E = DictEntry;
  // Twenty-five equal letters make two stems that differ only in their 26th, and these must stay
  // two entries.
  const std::string long25(25, 'q');
  struct Case {
    const char* name;
    std::vector<std::string> docs;
    std::vector<std::string> options;
    uint32_t num_of_docs;
    std::vector<E> entries;
  } cases[] = {
      {"front coding", {"abd abc ab"}, {}, 1, {{"ab", 1, 1}, {"abc", 1, 1}, {"abd", 1, 1}}},
      {"unsigned order", {"z \xe9t\xe9 B a"}, {}, 1,
       {{"B", 1, 1}, {"a", 1, 1}, {"z", 1, 1}, {"\xe9t\xe9", 1, 1}}},
      {"empty and wordless documents count", {"a", "", "--", "b a"}, {}, 4, {{"a", 2, 2}, {"b", 1, 1}}},
      {"same hash, different stems", {long25 + "x " + long25 + "y " + long25 + "x"}, {}, 1,
       {{long25 + "x", 1, 2}, {long25 + "y", 1, 1}}},
      {"stemming method 3", {"Nationally sending", "nation"}, {"-s", "3"}, 2,
       {{"nat", 2, 2}, {"sens", 1, 1}}},
      {"level 3: a 0x03 b is two paragraphs", {"a\x03" "b"}, {"-3"}, 2, {{"a", 1, 1}, {"b", 1, 1}}},
      {"level 3: no paragraph after a final 0x03", {"a\x03", "b a"}, {"-3"}, 2, {{"a", 2, 2}, {"b", 1, 1}}},
      {"level 3: an empty document has no paragraph", {"", "a", ""}, {"-3"}, 1, {{"a", 1, 1}}},
      {"level 3: 0x03 alone is a paragraph", {"a\x03\x03" "a"}, {"-3"}, 3, {{"a", 2, 2}}},
  };
  // Each case is checked twice, against its entries written by hand and against count_stems. The
  // level and method for the second check are derived from the options, so a new case must keep
  // "-s" as the first of exactly two options or the method is taken as 0.
  for (const auto& c : cases) {
    auto result = run(c.docs, c.options);
    ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
    Files f;
    ASSERT_NO_FATAL_FAILURE(read_all(&f)) << c.name;
    EXPECT_EQ(f.dict.entries, c.entries) << c.name;
    EXPECT_EQ(f.dict.h.num_of_docs, c.num_of_docs) << c.name;
    bool level3 = std::find(c.options.begin(), c.options.end(), "-3") != c.options.end();
    int method = c.options.size() == 2 && c.options[0] == "-s" ? std::atoi(c.options[1].c_str()) : 0;
    ASSERT_NO_FATAL_FAILURE(check_against_truth(f, count_stems(c.docs, level3 ? 3 : 2, method), c.name));
    // Compares two truth values: the paragraph line must be there at level 3 and must be absent
    // otherwise.
    EXPECT_EQ(result.err.find("Paragraphs          : ") != std::string::npos, level3) << c.name;
  }
}

TEST_F(IvfPass1, ChunkPerDocumentWithNoBuffer) {
  // With -m 0 every document closes a chunk, so finishing adds none.
  auto result = run({"a b", "b c", "", "a"}, {"-m", "0"});
  ASSERT_EQ(result.status, 0) << result.err;
  Files f;
  ASSERT_NO_FATAL_FAILURE(read_all(&f));
  ASSERT_EQ(f.chunks.size(), 4u);
  using Counts = std::vector<std::pair<uint32_t, uint32_t>>;
  // The stems are met in the order a, b, c. The second chunk therefore starts with (0, 0) for "a",
  // which is known but not in "b c".
  EXPECT_EQ(f.chunks[0].counts, (Counts{{1, 1}, {1, 1}}));
  EXPECT_EQ(f.chunks[1].counts, (Counts{{0, 0}, {1, 1}, {1, 1}}));
  // An empty document still makes a chunk, and it lists all three known stems with zero counts.
  EXPECT_EQ(f.chunks[2].counts, (Counts{{0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(f.chunks[3].counts, (Counts{{1, 1}, {0, 0}, {0, 0}}));
  for (const Chunk& c : f.chunks) EXPECT_EQ(c.docs, 1u);
  EXPECT_EQ(f.chunks[2].mem, 0u);
  EXPECT_NE(result.err.find("ivf.pass1 : Chunks written      : 4\n"), std::string::npos) << result.err;

  // A 1-byte buffer checks at once; the empty first document has no
  // postings to extrapolate from, so the check comes back at the next
  // (document, stem) pair, which the third document makes.
  result = run({"", "a", "a", "a"}, {"-m", "0.000001"});
  ASSERT_EQ(result.status, 0) << result.err;
  Files g;
  ASSERT_NO_FATAL_FAILURE(read_all(&g));
  ASSERT_EQ(g.chunks.size(), 2u);
  // The check fires at the third document and closes a chunk with all documents so far. The fourth
  // is left for the chunk written at the end.
  EXPECT_EQ(g.chunks[0].docs, 3u);
  EXPECT_EQ(g.chunks[1].docs, 1u);
}

TEST_F(IvfPass1, RealTextInManyChunks) {
  struct Source {
    const char* name;
    std::vector<std::string> docs;
    std::vector<std::string> options;
  } sources[] = {
      // The top-level modules are few and long documents: a small buffer
      // still makes many chunks of them.
      {"python, -m 0.005", python_documents(), {"-T1", "-m", "0.005", "-s", "3"}},
      {"python, level 1, -m 0.001", python_documents(), {"-1", "-m", "0.001", "-s", "1"}},
      {"corpora, -m 0.02", corpus_documents(), {"-T1", "-m", "0.02", "-s", "3"}},
  };
  int tried = 0;
  for (const auto& src : sources) {
    if (src.docs.empty()) continue;
    tried++;
    auto result = run(src.docs, src.options);
    ASSERT_EQ(result.status, 0) << src.name << ": " << result.err;
    Files f;
    ASSERT_NO_FATAL_FAILURE(read_all(&f)) << src.name;
    // Levels 1 and 2 count the same units, since only level 3 splits documents, so the distinction
    // does not change the expected counts.
    int level = src.options[0] == "-1" ? 1 : 2;
    int method = std::atoi(src.options.back().c_str());
    ASSERT_NO_FATAL_FAILURE(check_against_truth(f, count_stems(src.docs, level, method), src.name));
    EXPECT_GE(f.chunks.size(), 10u) << src.name;
    EXPECT_NE(result.err.find("ivf.pass1 : Chunks written      : " + std::to_string(f.chunks.size()) + "\n"),
              std::string::npos);
    // Every chunk closed by the check reached the buffer; the last may not.
    uint32_t buffer = static_cast<uint32_t>(std::atof(src.options[src.options.size() - 3].c_str()) * 1048576);
    // The buffer size is read from the option third from the end, so the sources must keep "-m",
    // its value, "-s" and the method as their last four options. 0.005 gives 5242 bytes, and the
    // factor 0.999 leaves a little room for rounding. Writing i + 1 on the left avoids an unsigned
    // wrap when there are no chunks.
    for (size_t i = 0; i + 1 < f.chunks.size(); i++) ASSERT_GE(f.chunks[i].mem, buffer * 0.999) << i;
    if (src.options[0] == "-T1") {
      EXPECT_TRUE(file_exists(dir.file("c.text.stats")));
    }
  }
  if (tried == 0) GTEST_SKIP() << "no real text found";
}

TEST_F(IvfPass1, StatisticsLines) {
  // "a b": two stems in one document of 3 bytes. 58 dictionary bytes; level 1
  // takes 4 bits and 2 bits of overhead (1 + 1 bytes), level 2 adds 2 + 2
  // bits, level 3 adds 4 bits; two record addresses of 4 bytes.
  auto result = run({"a b"}, {});
  ASSERT_EQ(result.status, 0);
  // The lines are matched as one string, so their order and the absence of lines between them are
  // tested too. Percentages are of the 3 input bytes: 58 / 3 is 1933.33%, 2 / 3 is 66.67% and 8 /
  // 3 is 266.67%.
  EXPECT_NE(result.err.find("ivf.pass1 : Mem reqd for 1 chunk:        1 bytes\n"
                            "ivf.pass1 : Chunks written      : 1\n"
                            "ivf.pass1 : Peak memory usage   :        1.2 Mb\n"
                            "ivf.pass1 : Stems size          :        0.1 kB  1933.33%\n"
                            "ivf.pass1 : Lev 1 inverted file :        0.0 kB  66.67%\n"
                            "ivf.pass1 : Lev 2 inverted file :        0.0 kB  66.67%\n"
                            "ivf.pass1 : Lev 3 inverted file :        0.0 kB  100.00%\n"
                            "ivf.pass1 : Record addresses    :        0.0 kB  266.67%\n"
                            "qv_passes : \n"),
            std::string::npos)
      << result.err;
}

TEST_F(IvfPass1, UncreatableChunkFileFailsInit) {
  auto result = run_command(qv_passes_main, {"qv_passes", "-f", "c", "-d", dir.file("missing"), "-I1",
                                             "/dev/null"});
  EXPECT_EQ(result.status, 1);
  // The error output keeps the base path as a placeholder, while the driver's message below gives
  // the real path.
  EXPECT_NE(result.err.find("Couldn't create file ${basepath}/c.invf.chunk\n"), std::string::npos)
      << result.err;
  // The driver's line names the file that could not be made, and why.
  EXPECT_EQ(result.message, "qv_passes : Error during init of \"ivf.pass1\": Unable to open \"" +
                                dir.file("missing") + "/c.invf.chunk\": " + std::strerror(ENOENT));
}

// ---- allocation ------------------------------------------------------------------

namespace {

// Distinct words of `len` small letters, one blank after each.
std::string distinct_words(size_t count, int len) {
  // Writes i in base 26 with the lowest digit first, so word 27 of length 6 is "bbaaaa". The words
  // are distinct as long as count is at most 26 to the power len.
  std::string doc;
  for (size_t i = 0; i < count; i++) {
    size_t v = i;
    for (int k = 0; k < len; k++, v /= 26) doc += static_cast<char>('a' + v % 26);
    doc += ' ';
  }
  return doc;
}

}  // namespace

TEST_F(IvfPass1, InnerLoopAllocatesOnlyForNewStemsAndGrowth) {
  set_basepath(dir.path().c_str());
  reset_pass_settings();
  stem_method = 3;
  // The watch starts before init_ivf_1, so the blocks taken there are among those that must be
  // gone after done_ivf_1.
  AllocationWatch watch;
  ASSERT_EQ(init_ivf_1("c"), 0);
  std::string text = "Stemming the running texts: nationally, sending 1234 5678 texts again.\n";
  ASSERT_EQ(process_ivf_1(bytes(text), text.size()), 0);
  // The first call meets the stems of the text and may allocate for them. The count is taken after
  // it, so the 500 repeats measure known stems only.
  size_t after_first = AllocationWatch::calls;
  for (int i = 0; i < 500; i++) ASSERT_EQ(process_ivf_1(bytes(text), text.size()), 0);
  EXPECT_EQ(AllocationWatch::calls, after_first) << "known stems must cost no allocation";

  // 20000 new stems (method 0 keeps them apart): two record blocks, two
  // doublings of the first-occurrence list and the growths of the table.
  stem_method = 0;
  std::string words = distinct_words(20000, 6);
  ASSERT_EQ(process_ivf_1(bytes(words), words.size()), 0);
  std::set<std::string> stems;
  // Each text is parsed with the method that was in force when the pass saw it, 3 here and 0 for
  // the made words. The size check below then proves that exactly 20000 stems were new.
  for_each_stem_word(bytes(text), text.size(), 3, [&](unsigned char* w) { stems.emplace(str255_view(w)); });
  size_t before = stems.size();
  for_each_stem_word(bytes(words), words.size(), 0, [&](unsigned char* w) { stems.emplace(str255_view(w)); });
  ASSERT_EQ(stems.size(), before + 20000);
  // Replays the growth of the hash table: it starts with 7927 slots and grows when the stems reach
  // half of them, first at stem 3963, to a size taken from prime(2 * size). A change to the
  // table's start size or growth rule must be repeated here.
  size_t used = before, size = 7927, growths = 0;
  for (int i = 0; i < 20000; i++)
    if (++used >= size / 2) {
      size = prime(2 * size);
      growths++;
    }
  EXPECT_EQ(AllocationWatch::calls - after_first, 2 + 2 + growths);
  ASSERT_EQ(done_ivf_1("c"), 0);
  EXPECT_TRUE(AllocationWatch::live->empty()) << "done releases everything";
}

TEST_F(IvfPass1, AllocationFailuresAreReportedAndLeakNothing) {
  // Enough distinct 15-letter stems for a second word-pool block, many
  // record blocks and doublings of the first-occurrence list.
  write_file(dir.file("in"), distinct_words(70000, 15));
  // The arguments below have no "-d", so the directory comes from the base path set here.
  set_basepath(dir.path().c_str());
  const std::vector<std::string> args = {"qv_passes", "-f", "c", "-I1", dir.file("in")};
  std::set<std::string> seen;
  const std::vector<std::string> messages = {
      "Unable to allocate memory for pool",       "Unable to allocate memory for hr_pool",
      "Unable to allocate memory for table",      "Unable to allocate memory for first_occur",
      "Unable to allocate memory for first_occr", "Out of memory"};
  // Each round makes allocation k fail, counted from 0, and k rises until a run ends without
  // reaching it. This visits every allocation of the pass in turn.
  for (long k = 0;; k++) {
    AllocationWatch watch;
    AllocationWatch::fail_at = k;
    auto result = run_command(qv_passes_main, args);
    EXPECT_TRUE(AllocationWatch::live->empty()) << "allocation " << k << " failed: blocks left";
    // With at most k allocations made, number k never took place, so nothing failed and the run
    // has to succeed. That ends the loop.
    if (AllocationWatch::calls <= static_cast<size_t>(k)) {
      EXPECT_EQ(result.status, 0) << result.err;
      break;
    }
    EXPECT_EQ(result.status, 1) << k;
    for (const auto& m : messages)
      if (result.err.find(" : " + m + "\n") != std::string::npos) seen.insert(m);
  }
  // Every listed message must have appeared in some round, including both "first_occur" and
  // "first_occr", which are separate messages. Only listed messages are collected, so a new one
  // has to be added to the list to be covered.
  EXPECT_EQ(seen, std::set<std::string>(messages.begin(), messages.end()));
}
