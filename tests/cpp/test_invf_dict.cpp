// The blocked stem dictionary: qv_invf_dict, which writes it, and
// BlockedDict, which looks stems up in it.
//
// The files written are taken apart by a decoder written here from the
// layout alone, and compared with the stem dictionary they came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/local_strings.h"
#include "src/invert/blocked_dict.h"
#include "src/collection/files.h"
#include "src/invert/stem_dict.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;
namespace fs = std::filesystem;

namespace {

// The bytes are low first. They go through unsigned char because a plain char of 0x80 or more
// could be negative and would fill the upper bits when widened. at() throws past the end, so a
// file that is too short cannot be read as garbage.
uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s.at(at)) |
                               static_cast<unsigned char>(s.at(at + 1)) << 8);
}
std::string magic_bytes(uint32_t magic) {
  std::string s;
  put32(s, magic);
  return s;
}

// The defaulted comparison lets whole vectors of stems be checked with one EXPECT_EQ, covering
// text and both counts.
struct Stem {
  std::string text;
  uint32_t fcnt, wcnt;
  bool operator==(const Stem&) const = default;
};

// ".invf.dict" for stems already in lexical order.
std::string stem_dict_bytes(const std::vector<Stem>& stems, uint32_t docs = 1000) {
  // The entries are built first because the header that precedes them needs total, which is known
  // only after the loop.
  std::string body;
  std::string prev;
  uint32_t total = 0;
  for (const Stem& st : stems) {
    // p is the length of the prefix shared with the stem before. After "ab", the stem "abc" gives
    // p = 2 and is stored as the bytes 2 and 1, then "c". Both lengths take one byte, so a stem
    // may have at most 255 characters.
    size_t p = 0;
    while (p < prev.size() && p < st.text.size() && prev[p] == st.text[p]) p++;
    body += static_cast<char>(p);
    body += static_cast<char>(st.text.size() - p);
    body += st.text.substr(p);
    put32(body, st.fcnt);
    put32(body, st.wcnt);
    // A stem counts with its full text and one length byte, not with the shortened form written
    // above: "ab" and "abc" add 3 and 4.
    total += static_cast<uint32_t>(st.text.size()) + 1;
    prev = st.text;
  }
  std::string s = magic_bytes(MAGIC_STEM_DICT);
  // The last four words, docs to 3, are arbitrary but recognisable; check_output and the
  // byte-by-byte tests expect to find them again at the end of the blocked header.
  for (uint32_t v : {4u, static_cast<uint32_t>(stems.size()), total, 0u, 5000u, docs, docs + 1,
                     7777u, 3u})
    put32(s, v);
  return s + body;
}

std::string invf_idx_bytes(const std::vector<uint32_t>& offsets) {
  std::string s = magic_bytes(MAGIC_INVF_IDX);
  for (uint32_t o : offsets) put32(s, o);
  return s;
}

// List offsets of different lengths, and the end of the inverted file.
std::vector<uint32_t> list_offsets(size_t stems) {
  // The result has one more offset than there are stems, the last being the end of the inverted
  // file. Lengths run from 1 to 13, so no list is empty. Five stems give lengths 1, 8, 2, 9, 3 and
  // offsets 84, 85, 93, 95, 104, 107.
  std::vector<uint32_t> offsets{84};
  for (size_t i = 0; i < stems; i++) offsets.push_back(offsets.back() + 1 + (i * 7) % 13);
  return offsets;
}

// ---- a decoder of ".invf.dict.blocked" -------------------------------------------

struct Block {
  uint32_t start;  // in the file
  uint32_t size;   // up to the next block or the end of the file
  // A list's length is otherwise found from the offset in the next entry. The last stem of a block
  // has no next entry there, which is why its list length is held in the block head.
  uint32_t first_ordinal, last_list_length, n;
  std::vector<uint16_t> full_offsets;
};

struct Blocked {
  // These words fill bytes 4 to 39, after the magic number, which is why the index begins at byte
  // 40.
  uint32_t header[9];  // lookback, block_size, num_blocks, blocks_start, index_chars, ...
  std::vector<std::pair<std::string, uint32_t>> index;
  std::vector<Block> blocks;
  std::vector<Stem> stems;
  std::vector<uint32_t> list_offsets;
  // Like stems and list_offsets, this runs on across blocks, so it is indexed by ordinal and not
  // by position in a block.
  std::vector<uint32_t> prefixes;  // p of each entry
};

// Returns a value, so it can use only the EXPECT macros: decoding goes on after a mismatch, and
// one bad field may be followed by further failures that stem from it.
Blocked decode_blocked(const std::string& f) {
  Blocked b;
  EXPECT_EQ(get32(f, 0), MAGIC_STEM_BLOCKED);
  for (int i = 0; i < 9; i++) b.header[i] = get32(f, 4 + 4 * i);
  const uint32_t lookback = b.header[0], num_blocks = b.header[2], blocks_start = b.header[3];
  size_t at = 40;
  for (uint32_t k = 0; k < num_blocks; k++) {
    size_t len = static_cast<unsigned char>(f.at(at));
    std::string first = f.substr(at + 1, len);
    // An index entry is a length byte, the first stem of the block in full, and a four-byte block
    // offset counted from blocks_start, not from the start of the file.
    b.index.emplace_back(first, get32(f, at + 1 + len));
    at += len + 5;
  }
  // The header's index_chars counts length bytes and text but not the four-byte offsets, so these
  // are added here. One block starting with "ab" gives 3 + 4 = 7 bytes.
  EXPECT_EQ(at - 40, b.header[4] + 4 * num_blocks);
  for (size_t i = at; i < blocks_start; i++) EXPECT_EQ(f.at(i), 0) << "padding at " << i;
  for (uint32_t k = 0; k < num_blocks; k++) {
    Block blk;
    blk.start = blocks_start + b.index[k].second;
    // The size includes any padding after the entries, since it is measured to the start of the
    // next block. The last block has no successor and runs to the end of the file.
    uint32_t end = k + 1 < num_blocks ? blocks_start + b.index[k + 1].second
                                      : static_cast<uint32_t>(f.size());
    blk.size = end - blk.start;
    blk.first_ordinal = get32(f, blk.start);
    blk.last_list_length = get32(f, blk.start + 4);
    blk.n = get16(f, blk.start + 8);
    // Rounded up, because a last group shorter than lookback still begins with a full entry: with
    // a lookback of 4, 5 entries need 2 offsets and 9 need 3.
    uint32_t full = (blk.n + lookback - 1) / lookback;
    for (uint32_t j = 0; j < full; j++) blk.full_offsets.push_back(get16(f, blk.start + 10 + 2 * j));
    // The block head is 10 bytes, two words and the 16-bit count, followed by the 16-bit offsets.
    // Those offsets are counted from this point.
    size_t entries = blk.start + 10 + 2 * full;
    size_t e = entries;
    // Declared inside the block loop so that it starts empty: a block has to be decodable without
    // the one before it.
    std::string stem;
    for (uint32_t i = 0; i < blk.n; i++) {
      if (i % lookback == 0) {
        EXPECT_EQ(blk.full_offsets[i / lookback], e - entries);
      }
      uint32_t p = static_cast<unsigned char>(f.at(e));
      uint32_t s = static_cast<unsigned char>(f.at(e + 1));
      // The first p characters come from the stem just decoded, the rest from the file, so entries
      // must be decoded in order.
      stem = stem.substr(0, p) + f.substr(e + 2, s);
      if (i == 0) {
        EXPECT_EQ(stem, b.index[k].first) << "block " << k;
      }
      b.prefixes.push_back(p);
      b.stems.push_back({stem, get32(f, e + 2 + s), get32(f, e + 6 + s)});
      b.list_offsets.push_back(get32(f, e + 10 + s));
      // Two length bytes, s characters and three four-byte words make 14 + s bytes.
      e += 14 + s;
    }
    for (size_t i = e; i < end; i++) EXPECT_EQ(f.at(i), 0) << "block padding at " << i;
    b.blocks.push_back(blk);
  }
  return b;
}

class InvfDict : public testing::Test {
 protected:
  // The base path is set outside the fixture and would otherwise carry over into the next test.
  void TearDown() override { set_basepath(nullptr); }

  void write_inputs(const std::vector<Stem>& stems) {
    write_file(dir.file("c.invf.dict"), stem_dict_bytes(stems));
    // The list offsets depend only on the number of stems, so check_output can compute the same
    // ones again without being handed them.
    write_file(dir.file("c.invf.idx"), invf_idx_bytes(list_offsets(stems.size())));
  }
  CommandResult run(std::vector<std::string> extra) {
    std::vector<std::string> args{"qv_invf_dict", "-d", dir.path(), "-f", "c"};
    args.insert(args.end(), extra.begin(), extra.end());
    CommandResult result = run_command(qv_invf_dict_main, args);
    msg_prefix = "";  // it pointed into `args`
    return result;
  }
  std::string blocked_path() const { return dir.file("c.invf.dict.blocked"); }

  // Decodes the output and checks it against its inputs: every stem with
  // its counts and list offset, ordinals, list lengths and sizes.
  Blocked check_output(const std::vector<Stem>& stems, uint32_t block_size, bool fixed) {
    std::string f = read_file(blocked_path());
    Blocked b = decode_blocked(f);
    std::vector<uint32_t> offsets = list_offsets(stems.size());
    EXPECT_EQ(b.stems, stems);
    // The final offset is dropped because it marks the end of the inverted file and belongs to no
    // stem.
    EXPECT_EQ(b.list_offsets, std::vector<uint32_t>(offsets.begin(), offsets.end() - 1));
    EXPECT_EQ(b.header[0], 4u);
    EXPECT_EQ(b.header[1], block_size);
    EXPECT_EQ(b.header[2], b.blocks.size());
    EXPECT_EQ(b.header[5], 1000u);
    EXPECT_EQ(b.header[6], 1001u);
    EXPECT_EQ(b.header[7], 7777u);
    EXPECT_EQ(b.header[8], 3u);
    uint32_t index_chars = 0;
    for (auto& e : b.index) index_chars += static_cast<uint32_t>(e.first.size()) + 1;
    EXPECT_EQ(b.header[4], index_chars);
    uint32_t ordinal = 0;
    for (const Block& blk : b.blocks) {
      EXPECT_EQ(blk.first_ordinal, ordinal);
      // After this step ordinal is that of the next block's first stem, so ordinal - 1 is the last
      // stem here. For a single block of five stems the length is offsets[5] - offsets[4] = 107 -
      // 104 = 3.
      ordinal += blk.n;
      // The last stem's list runs to the next list, or the end of ".invf".
      EXPECT_EQ(blk.last_list_length, offsets[ordinal] - offsets[ordinal - 1]);
      // With -F the last block is filled up to the full size as well. Without it, blocks lie end
      // to end and the block size is only an upper limit.
      if (fixed) {
        EXPECT_EQ(blk.size, block_size);
        EXPECT_EQ(blk.start % block_size, 0u);
      } else {
        EXPECT_LE(blk.size, block_size);
      }
    }
    return b;
  }

  // googletest builds a new fixture for each test, so no test sees files left by another.
  TempDir dir;
};

// Stems of every length, many sharing long prefixes, in lexical order.
std::vector<Stem> synthetic_stems(size_t n) {
  std::set<std::string> texts;
  for (size_t i = 0; texts.size() < n; i++) {
    // 100003 is prime, so the remainders differ for as many values of i as are needed here, and
    // they arrive in scattered order.
    std::string t = "st" + std::to_string(i * 7919 % 100003);
    if (i % 5 == 0) t += std::string(i % 200, 'x');
    // Leading bytes from 0x80 to 0xe3 would sort before the letters if characters were compared as
    // signed.
    if (i % 11 == 0) t = std::string(1, static_cast<char>(0x80 + i % 100)) + t;
    texts.insert(t.substr(0, 255));
  }
  std::vector<std::string> sorted(texts.begin(), texts.end());
  // The order that counts is that of compare(), which works on the length-prefixed form, so the
  // stems are sorted with it and not left in the set's order. The temporaries from str255_make
  // live until the whole expression has been evaluated, which keeps the pointers valid.
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return compare(reinterpret_cast<const unsigned char*>(str255_make(a).data()),
                   reinterpret_cast<const unsigned char*>(str255_make(b).data())) < 0;
  });
  std::vector<Stem> stems;
  for (size_t i = 0; i < sorted.size(); i++)
    stems.push_back({sorted[i], static_cast<uint32_t>(i % 17 + 1), static_cast<uint32_t>(i % 17 + 1 + i % 3)});
  return stems;
}

}  // namespace

TEST_F(InvfDict, SmallDictionaryByteByByte) {
  // Entry 2 follows "abc" but shares nothing with it; entry 4 is stored in
  // full although it shares "b" with entry 3.
  std::vector<Stem> stems{{"ab", 3, 4}, {"abc", 1, 1}, {"b", 2, 5}, {"bc", 1, 2}, {"bd", 9, 9}};
  write_inputs(stems);
  auto result = run({"-b", "4096"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "qv_invf_dict : Block size = 4096\nqv_invf_dict : Number of blocks written = 1\n");

  std::vector<uint32_t> offsets = list_offsets(5);
  std::string want = magic_bytes(MAGIC_STEM_BLOCKED);
  // The blocks start at 47: 40 bytes of head, 3 for the length byte and "ab" in the index, and 4
  // for the block offset.
  for (uint32_t v : {4u, 4096u, 1u, 47u, 3u, 1000u, 1001u, 7777u, 3u}) put32(want, v);
  // The literal is split because a and b are hexadecimal digits and would be taken into the \x
  // escape.
  want += std::string("\x02" "ab", 3);
  put32(want, 0);
  put32(want, 0);                            // first ordinal
  put32(want, offsets[5] - offsets[4]);      // list of "bd"
  // The explicit length keeps the zero bytes, at which the string constructor would otherwise
  // stop. The second full entry follows entries of 16, 15, 15 and 15 bytes, hence 61, or 0x3d.
  want += std::string("\x05\x00" "\x00\x00" "\x3d\x00", 6);  // n, full entries at 0 and 61
  auto entry = [&](int p, const std::string& text, const Stem& st, uint32_t offset) {
    want += static_cast<char>(p);
    want += static_cast<char>(text.size());
    want += text;
    put32(want, st.fcnt);
    put32(want, st.wcnt);
    put32(want, offset);
  };
  entry(0, "ab", stems[0], offsets[0]);
  entry(2, "c", stems[1], offsets[1]);
  entry(0, "b", stems[2], offsets[2]);
  entry(1, "c", stems[3], offsets[3]);
  entry(0, "bd", stems[4], offsets[4]);
  EXPECT_EQ(read_file(blocked_path()), want);
}

TEST_F(InvfDict, EmptyDictionary) {
  // Even without stems the index file holds one offset, the end of the inverted file.
  write_inputs({});
  auto result = run({});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("Number of blocks written = 0\n"), std::string::npos);
  std::string want = magic_bytes(MAGIC_STEM_BLOCKED);
  // With no index and no blocks, the start of the blocks is the end of the 40-byte head, and the
  // file ends there too.
  for (uint32_t v : {4u, 4096u, 0u, 40u, 0u, 1000u, 1001u, 7777u, 3u}) put32(want, v);
  EXPECT_EQ(read_file(blocked_path()), want);

  // With -F the blocks would start at the next multiple of the block size.
  ASSERT_EQ(run({"-F", "-b", "64"}).status, 0);
  std::string fixed = read_file(blocked_path());
  ASSERT_EQ(fixed.size(), 64u);
  // Byte 16 holds the fourth header word, blocks_start. The 40-byte head is rounded up to 64, and
  // the file consists of nothing but head and padding.
  EXPECT_EQ(get32(fixed, 16), 64u);
  BlockedDict dict(blocked_path().c_str());
  blocked_stem found;
  EXPECT_FALSE(dict.lookup(std::string_view("a"), &found));
}

TEST_F(InvfDict, ManyBlocksPackedAndPadded) {
  std::vector<Stem> stems = synthetic_stems(3000);
  write_inputs(stems);
  struct Case {
    std::vector<std::string> args;
    uint32_t block_size;
    bool fixed;
  } cases[] = {
      {{}, 4096, false},
      {{"-b", "300"}, 300, false},
      {{"-b", "512", "-F"}, 512, true},
      {{"-F", "-b", "290"}, 290, true},  // room for one longest stem
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block_size);
    auto result = run(c.args);
    ASSERT_EQ(result.status, 0) << result.err;
    Blocked b = check_output(stems, c.block_size, c.fixed);
    EXPECT_GT(b.blocks.size(), 3u);
    // Fixed blocks begin at a multiple of the block size; packed ones follow the index directly,
    // with no padding between.
    if (c.fixed) EXPECT_EQ(b.header[3] % c.block_size, 0u);
    else EXPECT_EQ(b.header[3], 40 + b.header[4] + 4 * b.header[2]);
    EXPECT_NE(result.err.find("Number of blocks written = " + std::to_string(b.blocks.size()) + "\n"),
              std::string::npos);
    // Full entries are every fourth of a block and only those.
    size_t i = 0;
    for (const Block& blk : b.blocks) {
      EXPECT_EQ(blk.full_offsets.size(), (blk.n + 3) / 4);
      for (uint32_t j = 0; j < blk.n; j++, i++)
        if (j % 4 == 0) {
          EXPECT_EQ(b.prefixes[i], 0u) << i;
        }
    }
  }
}

TEST_F(InvfDict, NineStemsGiveThreeFullEntries) {
  std::vector<Stem> stems;
  for (char c = 'a'; c <= 'i'; c++) stems.push_back({std::string("pre") + c, 1, 1});
  write_inputs(stems);
  ASSERT_EQ(run({}).status, 0);
  Blocked b = check_output(stems, 4096, false);
  ASSERT_EQ(b.blocks.size(), 1u);
  // A full entry such as "prea" takes 14 + 4 = 18 bytes, and the three that share "pre" take 15
  // each. A group is thus 63 bytes and the offsets are 0, 63 and 126.
  EXPECT_EQ(b.blocks[0].full_offsets, (std::vector<uint16_t>{0, 18 + 3 * 15, 2 * (18 + 3 * 15)}));
  EXPECT_EQ(b.prefixes, (std::vector<uint32_t>{0, 3, 3, 3, 0, 3, 3, 3, 0}));
}

TEST_F(InvfDict, Refusals) {
  // Alone in a block, the 200-character stem needs 10 + 2 + 14 + 200 = 226 bytes, more than the
  // 210 and 220 tried below.
  std::vector<Stem> stems{{std::string(200, 'a'), 1, 1}, {"b", 1, 1}};
  std::string dict = stem_dict_bytes(stems);
  std::string idx = invf_idx_bytes(list_offsets(2));
  struct Case {
    const char* name;
    std::string dict, idx;
    std::vector<std::string> args;
    std::string message;  // a part of the fatal line
  } cases[] = {
      {"block too small for the stem", dict, idx, {"-b", "210"}, "Fatal Internal Error # 34876234"},
      {"lone stem over a fixed block", dict, idx, {"-b", "220", "-F"}, "Fatal Internal Error # 34876234"},
      {"block size 0", dict, idx, {"-b", "0"}, "block size"},
      {"block size beyond 16-bit offsets", dict, idx, {"-b", "70000"}, "block size"},
      {"index without the end offset", dict, idx.substr(0, idx.size() - 4), {}, "c.invf.idx"},
      {"index cut short", dict, idx.substr(0, 6), {}, "c.invf.idx"},
      {"dictionary cut short", dict.substr(0, dict.size() - 3), idx, {}, "c.invf.dict"},
      {"no index", dict, "", {}, "c.invf.idx"},
  };
  for (const auto& c : cases) {
    // Both inputs are put in place again for each case, so that damage from one does not reach the
    // next. An empty idx stands for a file that is not there.
    write_file(dir.file("c.invf.dict"), c.dict);
    if (c.idx.empty()) fs::remove(dir.file("c.invf.idx"));
    else write_file(dir.file("c.invf.idx"), c.idx);
    auto result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_NE(result.message.find(c.message), std::string::npos) << c.name << ": " << result.message;
  }
  // The index was removed by the last case, so this also shows that -h is answered without usable
  // input. The exit status is 1 all the same.
  auto result = run({"-h"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "usage: qv_invf_dict [-f input_file][-d data directory] [-b num] [-F] [-h]\n");
}

// ---- lookups --------------------------------------------------------------------

namespace {

// Everything BlockedDict finds agrees with the stem dictionary, and stems
// that are not there (neighbours, prefixes, extensions) are refused.
void check_lookups(const std::string& blocked, const std::string& dict_path,
                   const std::vector<uint32_t>& offsets) {
  BlockedDict dict(blocked.c_str());
  // The reader works on this file through a bare pointer, so the file is declared first and closed
  // after the reader is gone.
  FilePtr f(open_named_file(dict_path.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
  StemDictReader reader(f.get(), dict_path.c_str());
  std::set<std::string> all;
  std::vector<std::string> in_order;
  while (reader.next()) {
    std::string stem(str255_view(reader.stem()));
    blocked_stem found{};
    ASSERT_TRUE(dict.lookup(reader.stem(), &found)) << stem;
    EXPECT_EQ(found.ordinal, reader.ordinal()) << stem;
    EXPECT_EQ(found.fcnt, reader.fcnt()) << stem;
    EXPECT_EQ(found.wcnt, reader.wcnt()) << stem;
    EXPECT_EQ(found.invf_offset, offsets[reader.ordinal()]) << stem;
    all.insert(stem);
    in_order.push_back(stem);
  }
  // Guards against passing on a dictionary so small that the checks would prove little.
  ASSERT_GT(in_order.size(), 100u);
  // The empty stem and the single zero byte sort at the very front, and 255 bytes of 0xff at the
  // very end, so both ends of the index are tried.
  std::vector<std::string> absent{"", std::string(255, '\xff'), std::string(1, '\0')};
  for (const std::string& s : in_order) {
    // Adding a zero byte gives the string that sorts directly after s, the closest possible miss.
    absent.push_back(s + '\0');
    absent.push_back(s + "qq");
    if (!s.empty()) absent.push_back(s.substr(0, s.size() - 1));
    // Raises the last byte by one; 0xff wraps round to 0.
    if (!s.empty()) absent.push_back(s.substr(0, s.size() - 1) + static_cast<char>(s.back() + 1));
  }
  blocked_stem found;
  for (const std::string& s : absent)
    if (!all.count(s)) {
      EXPECT_FALSE(dict.lookup(s, &found)) << s;
    }
  // One character more than a length byte can express must be refused, not cut to 255.
  EXPECT_FALSE(dict.lookup(std::string(256, 'a'), &found));
}

}  // namespace

TEST_F(InvfDict, LookupsFindEveryStemOfARealDictionary) {
  std::string source = terminated_source(python_documents(60));
  if (source.empty()) GTEST_SKIP() << "no Python standard library found";
  write_file(dir.file("src"), source);
  const std::string D = dir.path(), S = dir.file("src");
  struct Step {
    int (*command)(int, char**);
    std::vector<std::string> args;
  } steps[] = {
      {qv_passes_main, {"qv_passes", "-d", D, "-f", "c", "-2", "-m", "32", "-s", "3", "-T1", "-I1", S}},
      {qv_perf_hash_build_main, {"qv_perf_hash_build", "-d", D, "-f", "c"}},
      {qv_compression_dict_main, {"qv_compression_dict", "-d", D, "-f", "c", "-S"}},
      {qv_passes_main, {"qv_passes", "-d", D, "-f", "c", "-2", "-c", "3", "-T2", "-I2", S}},
  };
  // The steps run in the order listed and the test stops at the first that fails, since the
  // lookups need the files they leave behind.
  for (const auto& step : steps) {
    auto result = run_command(step.command, step.args);
    msg_prefix = "";
    ASSERT_EQ(result.status, 0) << step.args[0] << ": " << result.err;
  }
  std::string idx = read_file(dir.file("c.invf.idx"));
  std::vector<uint32_t> offsets;
  // Starts at 4 to skip the magic number.
  for (size_t at = 4; at + 4 <= idx.size(); at += 4) offsets.push_back(get32(idx, at));
  // The last offset must equal the size of the inverted file; the length check for the final block
  // below relies on it.
  ASSERT_EQ(offsets.back(), fs::file_size(dir.file("c.invf")));

  // Only the first list needs its type spelled out, as the element type is deduced from it. The
  // block size stands second in all three, and the trace uses it from there.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-b", "4096"}, {"-b", "512", "-F"}, {"-b", "300"}}) {
    SCOPED_TRACE(args[1]);
    ASSERT_EQ(run(args).status, 0);
    Blocked b = decode_blocked(read_file(blocked_path()));
    EXPECT_EQ(b.list_offsets, std::vector<uint32_t>(offsets.begin(), offsets.end() - 1));
    uint32_t ordinal = 0;
    for (const Block& blk : b.blocks) {
      ordinal += blk.n;
      EXPECT_EQ(blk.last_list_length, offsets[ordinal] - offsets[ordinal - 1]);
    }
    EXPECT_EQ(ordinal, offsets.size() - 1);
    check_lookups(blocked_path(), dir.file("c.invf.dict"), offsets);
  }
}

TEST_F(InvfDict, DamagedFilesAreRefusedByTheReader) {
  std::vector<Stem> stems = synthetic_stems(400);
  write_inputs(stems);
  ASSERT_EQ(run({"-b", "256"}).status, 0);
  const std::string good = read_file(blocked_path());
  const std::string path = dir.file("damaged");
  // Every cut, and single bytes set to 0xff across the head, the index and
  // the first blocks: each either opens and answers, or fails naming the file.
  std::vector<std::string> variants;
  // The step is a little over a 97th of the file, giving at most 97 cuts, beginning with the empty
  // file.
  for (size_t cut = 0; cut < good.size(); cut += good.size() / 97 + 1) variants.push_back(good.substr(0, cut));
  // Starts after the magic number, so these variants are not turned away for that alone. Stopping
  // at 1500 with a step of 3 gives 499 of them.
  for (size_t at = 4; at < std::min<size_t>(good.size(), 1500); at += 3) {
    std::string v = good;
    v[at] = '\xff';
    variants.push_back(v);
  }
  int answered = 0, refused = 0;
  for (const std::string& v : variants) {
    write_file(path, v);
    // Capturing has to be started and ended once per variant, because googletest does not allow a
    // second capture while one is active. The fatal messages stay out of the test output this way.
    testing::internal::CaptureStderr();
    try {
      BlockedDict dict(path.c_str());
      blocked_stem found;
      // The answers are not checked, since a damaged count or offset may still be readable. What
      // matters is that a lookup returns or ends in FatalExit; another exception would leave the
      // loop and fail the test.
      for (size_t i = 0; i < stems.size(); i += 7) dict.lookup(stems[i].text, &found);
      answered++;
    } catch (const FatalExit& e) {
      EXPECT_NE(e.message.find(path), std::string::npos) << e.message;
      refused++;
    }
    testing::internal::GetCapturedStderr();
  }
  // Both outcomes must occur often, or the test would also pass with a reader that refuses
  // everything or nothing.
  EXPECT_GT(answered, 50);
  EXPECT_GT(refused, 50);
}

TEST_F(InvfDict, WriteErrorsAreReported) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write_inputs(synthetic_stems(50));
  // On Linux /dev/full can be opened, but writes to it fail for lack of space. The link puts it
  // where the command writes its output, and the message has to name that path.
  fs::create_symlink("/dev/full", blocked_path());
  auto result = run({});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.message.find(blocked_path()), std::string::npos) << result.message;
}
