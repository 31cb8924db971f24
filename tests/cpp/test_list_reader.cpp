// InvfListReader against the library's encoders: random lists of document
// gaps and in-document counts, coded as ".invf" codes them (bblock gaps with
// b = BIO_Bblock_Init(N, f), gamma counts, the last byte padded), must
// decode to their source; damaged lists must fail naming the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/bitio_gen.h"
#include "lib/bitio_m_mem.h"
#include "lib/messages.h"
#include "src/invert/inverted_file.h"

using namespace qv;

namespace {

// One entry of a list: a document number counted from 1 and the number of times the term occurs in
// it. In a list these stand in strictly rising `doc` order, because the coder stores differences
// and a difference of 0 has no code.
struct Posting {
  uint32_t doc, count;
};

// The list's bytes, the postings coded as given.
std::vector<unsigned char> encode_list(const std::vector<Posting>& list, uint32_t N, bool counts) {
  // The parameter comes from N and the number of postings alone and is not stored in the bytes, so
  // a reader must be given the same N and f to decode the list.
  const BinaryBound bound(
      static_cast<uint32_t>(BIO_Bblock_Init(static_cast<int>(N), static_cast<int>(list.size()))));
  // Generic over the writer so that one body serves both passes: the first only counts bits, the
  // second writes them, and the buffer size cannot drift from what is written.
  auto code = [&](BitWriter auto& w) {
    uint32_t last = 0;
    for (const Posting& p : list) {
      // `last` starts at 0, so the first gap is the document number itself: documents 5, 400, 999
      // are coded as 5, 395, 599.
      bblock_encode(w, p.doc - last, bound, nullptr);
      if (counts) gamma_encode(w, p.count, nullptr);
      last = p.doc;
    }
  };
  BitCounter counter;
  code(counter);
  // Rounded up to whole bytes: 17 bits take (17 + 7) / 8 = 3 bytes.
  std::vector<unsigned char> bytes((counter.bits + 7) / 8);
  mem_bitio_state bs;
  BIO_Mem_Encode_Start(bytes.data(), static_cast<int32_t>(bytes.size()), &bs);
  {
    // The inner block ends the writer's lifetime before BIO_Mem_Encode_Done is called on the same
    // state.
    MemBitWriter w(&bs);
    code(w);
  }
  BIO_Mem_Encode_Done(&bs);
  return bytes;
}

// Reads until next() returns false. Damage surfaces as a FatalExit thrown from here, which
// fatal_message catches.
std::vector<Posting> decode_list(const std::vector<unsigned char>& bytes, uint32_t N, uint32_t f,
                                 uint32_t level) {
  InvfListReader r(bytes.data(), bytes.size(), N, f, level, "x.invf");
  std::vector<Posting> out;
  uint32_t doc, count;
  while (r.next(&doc, &count)) out.push_back({doc, count});
  return out;
}

// f distinct documents of 1..N, always with N itself when `with_last`;
// counts mostly small, now and then up to 2^31.
std::vector<Posting> random_list(std::mt19937& rng, uint32_t N, uint32_t f, bool with_last) {
  // The set drops repeated draws and hands the documents back in rising order, as encode_list
  // needs. f must not exceed N, or the loop that fills the set never ends.
  std::set<uint32_t> docs;
  if (with_last) docs.insert(N);
  std::uniform_int_distribution<uint32_t> any(1, N);
  while (docs.size() < f) docs.insert(any(rng));
  std::geometric_distribution<uint32_t> small(0.4);
  std::vector<Posting> list;
  for (uint32_t d : docs) {
    // The distribution starts at 0 and a gamma code at 1, hence the added 1.
    uint32_t c = 1 + small(rng);
    if (rng() % 64 == 0) c = 1 + rng() % 0x80000000u;
    list.push_back({d, c});
  }
  return list;
}

// The least N at which f documents give the bblock parameter b.
uint32_t N_for_param(uint32_t b, uint32_t f) {
  // Inverts b ≈ 0.693 * N / f and starts a little low, since the loop below can only climb. For b
  // = 2 and f = 300 this is 1.5 * 300 / 0.6931471 - 4, so the search starts at 645.
  auto N = static_cast<uint32_t>(std::max(1.0, (b - 0.5) * f / 0.6931471 - 4));
  while (static_cast<uint32_t>(BIO_Bblock_Init(static_cast<int>(N), static_cast<int>(f))) < b) N++;
  return N;
}

// The message of the fatal error that decoding raises, or an empty string if the list decodes,
// which then fails the caller's search for a text. Both ways out end the stderr capture, because
// googletest allows only one at a time.
std::string fatal_message(const std::vector<unsigned char>& bytes, uint32_t N, uint32_t f, uint32_t level) {
  testing::internal::CaptureStderr();
  try {
    decode_list(bytes, N, f, level);
  } catch (const FatalExit& e) {
    testing::internal::GetCapturedStderr();
    return e.message;
  }
  testing::internal::GetCapturedStderr();
  return "";
}

TEST(InvfListReader, DecodesWhatTheLibraryEncodes) {
  struct Case {
    const char* name;
    uint32_t N, f;
  };
  // The largest N that survives the cast to int for BIO_Bblock_Init.
  const uint32_t near_max = INT32_MAX;
  const Case cases[] = {
      {"b = 1, every document", 50, 50},
      {"b = 1", 1000, 700},
      {"one posting", 1, 1},
      {"b = 2", N_for_param(2, 300), 300},
      {"b = 64", N_for_param(64, 200), 200},
      {"b = 2^16", N_for_param(1u << 16, 100), 100},
      {"b = 2^30", N_for_param(1u << 30, 1), 1},
      {"N = 2^31 - 1, one posting", near_max, 1},
      {"N = 2^31 - 1, many postings", near_max, 5000},
      {"N near 2^31, b = 2^20", N_for_param(1u << 20, 1400), 1400},
      {"b not a power of two", 100000, 37},
  };
  // A fixed seed repeats the same lists on every run. The generator is shared by all cases, so
  // adding or moving one changes the lists of those after it.
  std::mt19937 rng(15);
  for (const Case& c : cases) {
    for (uint32_t level = 1; level <= 3; level++) {
      for (bool with_last : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level) +
                     (with_last ? ", with document N" : ""));
        std::vector<Posting> list = random_list(rng, c.N, c.f, with_last);
        // Level 1 stores no counts, and the reader is expected to report 1 for each posting.
        if (level == 1)
          for (Posting& p : list) p.count = 1;
        const std::vector<unsigned char> bytes = encode_list(list, c.N, level >= 2);
        const std::vector<Posting> got = decode_list(bytes, c.N, c.f, level);
        // Fatal on a mismatch, since the loop below indexes `got` by the length of `list`.
        ASSERT_EQ(got.size(), list.size());
        for (size_t i = 0; i < list.size(); i++) {
          ASSERT_EQ(got[i].doc, list[i].doc) << "posting " << i;
          ASSERT_EQ(got[i].count, list[i].count) << "posting " << i;
        }
      }
    }
  }
}

// Bytes that run on past the list (a list read without its end) stop at the
// f-th posting.
TEST(InvfListReader, StopsAtTheLastPostingWhenTheEndIsUnknown) {
  const std::vector<Posting> list = {{3, 2}, {9, 1}, {10, 7}};
  std::vector<unsigned char> bytes = encode_list(list, 10, true);
  bytes.insert(bytes.end(), {0xFF, 0x00, 0x12});
  InvfListReader r(bytes.data(), bytes.size(), 10, 3, 2, "x.invf");
  // Without this call the same bytes are an error, as the last check of this test shows.
  r.allow_bytes_after();
  uint32_t doc, count, n = 0;
  while (r.next(&doc, &count)) n++;
  EXPECT_EQ(n, 3u);
  EXPECT_NE(fatal_message(bytes, 10, 3, 2).find("bytes after the last posting"), std::string::npos);
}

TEST(InvfListReader, DamagedListsAreFatal) {
  const uint32_t N = 1000;
  const std::vector<Posting> list = {{5, 1}, {400, 3}, {999, 2}};
  const std::vector<unsigned char> good = encode_list(list, N, true);
  // Both helpers take the list by value, so `good` stays intact for the other cases.
  auto cut = [](std::vector<unsigned char> v, size_t n) {
    v.erase(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
    return v;
  };
  auto appended = [](std::vector<unsigned char> v, std::vector<unsigned char> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // A gap past N, coded in the list's own parameter: the quotient is small
  // enough, the sum is not.
  const std::vector<unsigned char> beyond = encode_list({{5, 1}, {400, 3}, {1001, 2}}, N, true);
  // Quotient zeros far above N (b = 1 for 2 postings among 2).
  const std::vector<unsigned char> long_run(600, 0x00);
  // N, f and level are what the reader is told, and may differ from what the bytes were coded
  // with; some cases are damaged in just that way. `what` is a piece of the expected message.
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    uint32_t N, f, level;
    const char* what;
  };
  const Case cases[] = {
      {"truncated by a byte", cut(good, 1), N, 3, 2, "codes past the end of the list"},
      {"empty", {}, N, 3, 2, "codes past the end of the list"},
      {"counts read as level 1", good, N, 3, 1, "bytes after the last posting"},
      {"a byte after the list", appended(good, {0x00}), N, 3, 2, "bytes after the last posting"},
      {"a gap beyond N", beyond, N, 3, 2, "a document number beyond the collection"},
      {"a quotient beyond N", appended(long_run, {0xFF}), 2, 2, 1, "a document number beyond the collection"},
      {"a count of 32 zeros", {0x80, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2, 1, 2,
       "an impossible count"},
      {"more postings than N", good, 2, 3, 2, "cannot be read"},
      {"a level beyond 3", good, N, 3, 4, "is not 1 to 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = fatal_message(c.bytes, c.N, c.f, c.level);
    // The file name is checked apart from the cause, so an error that does not say which file is
    // at fault also fails.
    EXPECT_NE(message.find("\"x.invf\""), std::string::npos) << message;
    EXPECT_NE(message.find(c.what), std::string::npos) << message;
  }
}

}  // namespace
