// The inline-key tables and the in-place keying of tokens and stems: keys
// built in place agree with keys of copied strings, the in-place splitters
// agree with the copying ones on real text, and the table agrees with a map.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/local_strings.h"
#include "src/collection/word_table.h"
#include "src/collection/word_rule.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

using qv_test::bytes;

// Up to `limit` bytes of real text: the corpora's documents when present,
// and the standard library's modules.
std::vector<std::string> real_documents(size_t limit) {
  std::vector<std::string> docs;
  size_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(qv_test::corpora_dir(), ec)) {
    if (e.path().extension() != ".src") continue;
    std::string all = qv_test::read_file(e.path().string());
    size_t from = 0;
    while (from <= all.size() && total < limit / 2) {
      size_t to = all.find('\x02', from);
      if (to == std::string::npos) to = all.size();
      docs.push_back(all.substr(from, to - from));
      total += to - from;
      from = to + 1;
    }
  }
  std::string lib = qv_test::python_stdlib_dir();
  if (!lib.empty()) {
    for (auto it = fs::recursive_directory_iterator(lib, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec || total >= limit) break;
      if (it->path().extension() != ".py") continue;
      docs.push_back(qv_test::read_file(it->path().string()));
      total += docs.back().size();
    }
  }
  return docs;
}

// Edge cases for the splitters: the digit rule, the 15- and 255-byte
// limits, capitals inside and outside A-Z, bytes 0xFF, and words that end
// the document.
const std::vector<std::string> kEdgeDocuments = {
    "",
    "a",
    " ",
    "abcdefghijklmnopqrst",
    "12345678 x1234y 99999",
    "Hello, WORLD! \xC0\xDE\xC9t\xE9 QUIZ Az@Z[ `a{z",
    std::string(300, 'Q') + " tail",
    std::string(15, 'x') + std::string(16, 'y'),
    "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
    "end with a long worddddddddddddddddd",
    "RUNNING nationally SENDING",
};

// The documents as heap copies of exactly their length, so that reading
// past a document's end is caught by the sanitizers.
struct Exact {
  std::vector<unsigned char> bytes;
  explicit Exact(const std::string& s) : bytes(s.begin(), s.end()) {}
  const unsigned char* data() const { return bytes.data(); }
  size_t size() const { return bytes.size(); }
};

bool same_key(const WordKey& a, const WordKey& b) {
  return a.k0 == b.k0 && a.k1 == b.k1 && a.hash == b.hash;
}

}  // namespace

TEST(WordKey, InPlaceAndCopiedKeysAgree) {
  // Every length from 0 to 15, at every distance from the document's end.
  std::string text = "The Quick brown fox, 1234; jumps!";
  for (size_t start = 0; start < text.size(); start++) {
    for (size_t len = 0; len <= 15 && start + len <= text.size(); len++) {
      Exact doc(text.substr(start));
      std::string s = str255_make(text.substr(start, len));
      s.resize(16, '\0');
      const WordKey in_place = short_key_at(doc.data(), static_cast<unsigned>(len), doc.data() + doc.size() - 1);
      EXPECT_TRUE(same_key(in_place, word_key_padded(bytes(s)))) << start << " " << len;
      EXPECT_TRUE(same_key(in_place, word_key(bytes(s)))) << start << " " << len;
      unsigned char head[16];
      word_key_head(in_place.k0, in_place.k1, head);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(head), len + 1), s.substr(0, len + 1));
    }
  }
}

TEST(WordKey, TokensInPlaceMatchSplitDocument) {
  std::vector<std::string> docs = real_documents(4 << 20);
  docs.insert(docs.end(), kEdgeDocuments.begin(), kEdgeDocuments.end());
  for (const unsigned char* table : {allowedchars_alphanumeric, allowedchars_semicolon}) {
    setAllowedCharacters(table);
    for (const std::string& d : docs) {
      Exact doc(d);
      std::vector<std::pair<int, std::string>> copied, in_place;
      split_document(doc.data(), doc.size(), [&](int c, const unsigned char* t) {
        copied.emplace_back(c, str255_make(str255_view(t)));
      });
      for_each_token_in_place(doc.data(), doc.size(), [&](int c, const unsigned char* text, unsigned n,
                                                          const unsigned char* last) {
        ASSERT_EQ(last, doc.data() + doc.size() - 1);
        std::string s(reinterpret_cast<const char*>(text), n);
        in_place.emplace_back(c, str255_make(s));
        unsigned char head[16];
        WordKey key = short_key_at(text, n, last);
        word_key_head(key.k0, key.k1, head);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(head), n + 1), str255_make(s));
      });
      ASSERT_EQ(in_place, copied) << d.substr(0, 60);
    }
  }
  setAllowedCharacters(allowedchars_alphanumeric);
}

TEST(WordKey, StemKeysMatchStemmedWords) {
  std::vector<std::string> docs = real_documents(4 << 20);
  docs.insert(docs.end(), kEdgeDocuments.begin(), kEdgeDocuments.end());
  setAllowedCharacters(allowedchars_alphanumeric);
  for (int method : {0, 1, 2, 3}) {
    for (const std::string& d : docs) {
      Exact doc(d);
      std::vector<std::string> want, got;
      for_each_stem_word(doc.data(), doc.size(), method,
                         [&](unsigned char* w) { want.push_back(str255_make(str255_view(w))); });
      std::vector<WordKey> prefetched;
      size_t called = 0;
      for_each_stem_key<4>(
          doc.data(), doc.size(), method, [&](const WordKey& key) { prefetched.push_back(key); },
          [&](const WordKey& key, const unsigned char* stem) {
            // A batch is prefetched whole before its first word is handed on.
            ASSERT_LT(called, prefetched.size());
            ASSERT_TRUE(same_key(key, prefetched[called]));
            ASSERT_GE(prefetched.size(), std::min(want.size(), (called / 4 + 1) * 4));
            called++;
            unsigned char buffer[16];
            const unsigned char* s = stem_of(key, stem, buffer);
            ASSERT_TRUE(stem || s[0] <= 15);
            ASSERT_TRUE(same_key(key, word_key(s)));
            got.push_back(str255_make(str255_view(s)));
          });
      ASSERT_EQ(got, want) << "method " << method << ": " << d.substr(0, 60);
    }
  }
}

TEST(InlineWordTable, AgreesWithAMapThroughGrowthAndCompaction) {
  // Short keys, keys of 16 to 255 bytes that share their first 15 bytes
  // (so only the bytes beyond the slot tell them apart), the empty key and
  // bytes 0xFF.
  std::mt19937 rng(7);
  std::vector<std::string> keys = {str255_make(""), str255_make(std::string(255, '\xFF')),
                                   str255_make(std::string(254, '\xFF'))};
  const std::string prefix = "sharedprefix15b";
  for (int i = 0; i < 3000; i++) {
    std::string s;
    int len = static_cast<int>(rng() % 15) + 1;
    for (int k = 0; k < len; k++) s += static_cast<char>('a' + rng() % 26);
    keys.push_back(str255_make(s));
    std::string tail(rng() % 240 + 1, 'a');
    for (char& c : tail) c = static_cast<char>('a' + rng() % 3);
    keys.push_back(str255_make(prefix + tail));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  struct Entry {
    uint32_t key;  // index in keys
    uint32_t count;
  };
  InlineWordTable<Entry> table;
  ASSERT_TRUE(table.create(INITIAL_TABLE_SIZE));
  auto text = [&keys](const Entry& e) { return bytes(keys[e.key]); };
  std::map<std::string, uint32_t> want;
  for (int round = 0; round < 3; round++) {
    for (uint32_t i = 0; i < keys.size(); i++) {
      const std::string& k = keys[i];
      if (rng() % 3 == 0 && round < 2) continue;
      const WordKey key = word_key(bytes(k));
      auto& slot = table.find(key, bytes(k), text);
      if (slot.occupied()) {
        slot.value.count++;
      } else {
        table.fill(slot, key, {i, 1});
        if (table.half_full()) {
          ASSERT_TRUE(table.grow());
        }
      }
      want[k]++;
    }
  }
  EXPECT_EQ(table.used(), want.size());
  EXPECT_LE(2 * table.used(), table.capacity()) << "at most half full";
  for (const auto& [k, count] : want) {
    auto& slot = table.find(word_key(bytes(k)), bytes(k), text);
    ASSERT_TRUE(slot.occupied()) << k;
    EXPECT_EQ(slot.value.count, count);
    EXPECT_EQ(keys[slot.value.key], k);
  }
  for (const char* absent : {"sharedprefix15bz", "sharedprefix15", "zzzzzzzzzzzzzzzzzzzz", "A"}) {
    std::string k = str255_make(absent);
    EXPECT_FALSE(table.find(word_key(bytes(k)), bytes(k), text).occupied()) << absent;
  }

  ASSERT_TRUE(table.compact());
  std::map<std::string, uint32_t> listed;
  for (const auto& slot : table) listed[keys[slot.value.key]] = slot.value.count;
  EXPECT_EQ(listed, want);
}

TEST(InlineWordTable, GrowsAtThePrimeTablesCounts) {
  // Callers report memory by the prime sizes, so the growth points must be
  // the prime-sized table's.
  InlineWordTable<uint32_t> table;
  ASSERT_TRUE(table.create(INITIAL_TABLE_SIZE));
  size_t nominal = INITIAL_TABLE_SIZE;
  for (uint32_t i = 0; i < 40000; i++) {
    std::string k = str255_make("w" + std::to_string(i));
    const WordKey key = word_key(bytes(k));
    auto& slot = table.find_short(key);
    ASSERT_FALSE(slot.occupied());
    table.fill(slot, key, i);
    if (table.used() >= nominal / 2) {
      ASSERT_TRUE(table.half_full()) << i;
      ASSERT_TRUE(table.grow());
      nominal = prime(2 * nominal);
      EXPECT_EQ(table.size(), nominal);
      EXPECT_GE(table.capacity(), nominal);
    } else {
      ASSERT_FALSE(table.half_full()) << i;
    }
  }
}
