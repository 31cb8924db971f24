// The random-access bit file: block sizes, when blocks are written back and
// loaded, seeks inside and outside the block, codes across block boundaries,
// and positions beyond 4 GB.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <vector>

#include "lib/bitio_m_mems.h"
#include "lib/bitio_m_random.h"
#include "lib/messages.h"
#include "lib/xmalloc.h"

using namespace qv;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the random-access stream by watching its state fields and the file beneath it side by
// side. RandomFile opens a temporary file with optional contents, starts a state on it, and
// finishes both on destruction. The state holds one block in memory: Base is the block's byte
// offset in the file, pos the bit position inside the block, and Used tells whether it has changes
// not yet written back. Tests write or read codes, then use file_size and file_bytes to see what
// has reached the file, which is complete only after a flush, a block change or Done.
long long file_size(FILE* f) {
  // fstat doesn't see bytes that still sit in the stdio buffer, so they are flushed first.
  std::fflush(f);
  struct stat st;
  fstat(fileno(f), &st);
  return st.st_size;
}

// Leaves the file position at the end. The stream must therefore find its own place for each
// block, as the tests go on using the state after this call.
Bytes file_bytes(FILE* f) {
  Bytes out;
  std::fflush(f);
  std::rewind(f);
  for (int c; (c = std::getc(f)) != EOF;) out.push_back(static_cast<uint8_t>(c));
  return out;
}

// A temporary file with a random-access state over it.
struct RandomFile {
  FILE* f = std::tmpfile();
  random_bitio_state s{};
  explicit RandomFile(uint32_t len, const Bytes& contents = {}) {
    if (!contents.empty()) std::fwrite(contents.data(), 1, contents.size(), f);
    BIO_Random_Start(f, len, &s);
  }
  ~RandomFile() {
    // Done sets Buf to null, so a test may finish the state early without it being finished twice
    // here.
    if (s.Buf) BIO_Random_Done(&s);
    std::fclose(f);
  }
};

}  // namespace

TEST(BitioRandom, BlockLengthIsRoundedUpToAPowerOfTwo) {
  struct {
    // sft is the base-2 logarithm of the rounded length: 100 becomes 128 = 2^7, and 8193 moves up
    // to 2^14.
    uint32_t asked, len, sft;
  } cases[] = {{1, 1, 0}, {2, 2, 1}, {3, 4, 2}, {100, 128, 7}, {8192, 8192, 13}, {8193, 16384, 14}};
  for (auto& c : cases) {
    RandomFile rf(c.asked);
    EXPECT_EQ(rf.s.len, c.len) << c.asked;
    EXPECT_EQ(rf.s.sft, c.sft) << c.asked;
  }
}

TEST(BitioRandom, StartReadsTheFirstBlockAndZeroFillsAShortFile) {
  RandomFile rf(8, {0xF0, 0x0F});
  // A bound of 256 reads 8 plain bits and adds 1, so the byte 0xF0 comes back as 0xF1.
  EXPECT_EQ(BIO_Random_Binary_Decode(256, &rf.s, nullptr), 0xF1u);
  EXPECT_EQ(BIO_Random_Binary_Decode(256, &rf.s, nullptr), 0x10u);
  for (int i = 0; i < 6 * 8; i++) EXPECT_EQ(BIO_Random_Decode_Bit(&rf.s), 0);
}

TEST(BitioRandom, FullBlockOnWritingMovesOnAtOnce) {
  RandomFile rf(16);
  for (int i = 0; i < 16 * 8; i++) BIO_Random_Encode_Bit(i % 3 == 0, &rf.s);
  // 16 bytes of 8 bits fill the block. The last bit writes it out and loads the next one, yet the
  // position still reads 8 * 16 + 0 = 128.
  EXPECT_EQ(BIO_Random_Tell(&rf.s), 128u);
  EXPECT_EQ(rf.s.Base, 16u);
  EXPECT_EQ(rf.s.pos, 0u);
  EXPECT_EQ(rf.s.Used, 0u);
  EXPECT_EQ(file_size(rf.f), 16);
}

TEST(BitioRandom, ExhaustedBlockOnReadingWaitsForTheNextRead) {
  Bytes contents(32, 0);
  contents[16] = 0xC0;
  RandomFile rf(16, contents);
  for (int i = 0; i < 16 * 8; i++) BIO_Random_Decode_Bit(&rf.s);
  // Same position as in the writing case, held differently: 8 * 0 + 128. The next block is loaded
  // only when another bit is wanted.
  EXPECT_EQ(BIO_Random_Tell(&rf.s), 128u);
  EXPECT_EQ(rf.s.Base, 0u);
  EXPECT_EQ(rf.s.pos, 128u);
  EXPECT_EQ(BIO_Random_Unary_Decode(&rf.s, nullptr), 1u);
  EXPECT_EQ(rf.s.Base, 16u);
  EXPECT_EQ(BIO_Random_Tell(&rf.s), 129u);
}

// Writing right after reading a block to its end goes to the next block
// instead of past the end of the buffer.
TEST(BitioRandom, WritingAfterReadingToTheBlockEnd) {
  RandomFile rf(4, Bytes(4, 0xAA));
  for (int i = 0; i < 4; i++) EXPECT_EQ(BIO_Random_Binary_Decode(256, &rf.s, nullptr), 0xABu);
  EXPECT_EQ(rf.s.pos, 32u);
  BIO_Random_Gamma_Encode(5, &rf.s, nullptr);
  EXPECT_EQ(BIO_Random_Tell(&rf.s), 37u);
  BIO_Random_Done(&rf.s);
  // gamma(5) is 00101, so the new block starts with 0x28 and is written at its full four bytes.
  EXPECT_EQ(file_bytes(rf.f), (Bytes{0xAA, 0xAA, 0xAA, 0xAA, 0x28, 0, 0, 0}));
}

TEST(BitioRandom, SeeksOutsideTheBlockOrIntoItsLastByteWriteBack) {
  struct {
    uint64_t target;
    bool touches_file;
  } cases[] = {
      {0, false}, {1, false}, {8 * 15 - 1, false}, {8 * 15, false},  // first bit of the last byte
      {8 * 15 + 1, true}, {8 * 15 + 7, true}, {8 * 16, true},     {8 * 40 + 3, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.target);
    RandomFile rf(16);
    BIO_Random_Encode_Bit(1, &rf.s);
    BIO_Random_Seek_LL(c.target, &rf.s);
    EXPECT_EQ(BIO_Random_Tell_LL(&rf.s), c.target);
    // Used stays 1 while the block is kept. Within a 16-byte block that holds up to bit 120; from
    // bit 121 on the seek writes the block and loads again, even though bits 121 to 127 belong to
    // the same block.
    EXPECT_EQ(rf.s.Used, c.touches_file ? 0u : 1u);
    EXPECT_EQ(file_size(rf.f), c.touches_file ? 16 : 0);
    if (c.touches_file) {
      EXPECT_EQ(file_bytes(rf.f)[0], 0x80);
    }
    // Reading at the new place sees the bit just written when it is there.
    BIO_Random_Seek(0, &rf.s);
    EXPECT_EQ(BIO_Random_Decode_Bit(&rf.s), 1);
  }
}

TEST(BitioRandom, FlushAndDone) {
  RandomFile rf(8);
  BIO_Random_Gamma_Encode(9, &rf.s, nullptr);
  BIO_Random_Flush(&rf.s);
  EXPECT_EQ(rf.s.Used, 0u);
  // gamma(9) is 0001001, seven bits, giving 0x12. The flush writes the whole block but keeps
  // position 7, so the next code fills the last bit and makes 0x13.
  EXPECT_EQ(file_bytes(rf.f), (Bytes{0x12, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(BIO_Random_Tell(&rf.s), 7u);
  BIO_Random_Gamma_Encode(1, &rf.s, nullptr);
  EXPECT_EQ(rf.s.Used, 1u);
  BIO_Random_Done(&rf.s);
  EXPECT_EQ(rf.s.Buf, nullptr);
  EXPECT_EQ(file_bytes(rf.f)[0], 0x13);

  // A state that only read writes nothing, not even a whole block.
  RandomFile ro(8, {0x80, 0x01, 0x02});
  EXPECT_EQ(BIO_Random_Gamma_Decode(&ro.s, nullptr), 1u);
  // Bit 100 lies past the end of the three-byte file; moving there must not extend it.
  BIO_Random_Seek(100, &ro.s);
  BIO_Random_Done(&ro.s);
  EXPECT_EQ(file_size(ro.f), 3);
}

TEST(BitioRandom, CodesAcrossBlockBoundaries) {
  for (uint32_t len : {1u, 2u, 8u}) {
    SCOPED_TRACE(len);
    RandomFile rf(len);
    // Three bits before the end of the first block, so the first code already crosses into the
    // next one. With len = 1 its 19 bits touch three blocks.
    uint64_t start = 8 * len - 3;
    BIO_Random_Seek_LL(start, &rf.s);
    uint32_t bits = 0;
    BIO_Random_Gamma_Encode(1000, &rf.s, &bits);          // 19 bits
    BIO_Random_Bblock_Encode(5000, 7, &rf.s, &bits);      // ~718 bits of unary, then binary
    BIO_Random_Elias_Encode(123456, 3, 1.5, &rf.s, &bits);
    EXPECT_EQ(BIO_Random_Tell_LL(&rf.s), start + bits);
    BIO_Random_Seek_LL(start, &rf.s);
    EXPECT_EQ(BIO_Random_Gamma_Decode(&rf.s, nullptr), 1000u);
    EXPECT_EQ(BIO_Random_Bblock_Decode(7, &rf.s, nullptr), 5000u);
    EXPECT_EQ(BIO_Random_Elias_Decode(3, 1.5, &rf.s, nullptr), 123456u);
    BIO_Random_Done(&rf.s);

    // A fresh state over a copy of the file proves that the codes were really written, not just
    // held in the block.
    RandomFile again(len, file_bytes(rf.f));
    BIO_Random_Seek_LL(start, &again.s);
    EXPECT_EQ(BIO_Random_Gamma_Decode(&again.s, nullptr), 1000u);
    EXPECT_EQ(BIO_Random_Bblock_Decode(7, &again.s, nullptr), 5000u);
    EXPECT_EQ(BIO_Random_Elias_Decode(3, 1.5, &again.s, nullptr), 123456u);
  }
}

// Codes written at scattered positions in random order, then read back in
// another order, against the same codes put in place in memory.
TEST(BitioRandom, ScatteredWritesMatchTheBitsInMemory) {
  std::mt19937 rng(2024);
  // Values reach 2^30 at most, whose delta code takes 9 + 30 = 39 bits. With an offset of up to 6
  // a code ends by bit 45, so neighbours never overlap and the writing order can't matter.
  const uint64_t slot_bits = 80;
  const int slots = 3000;
  std::vector<uint32_t> value(slots);
  for (auto& v : value) v = 1 + rng() % (1u << (1 + rng() % 30));
  std::vector<int> order(slots);
  for (int i = 0; i < slots; i++) order[i] = i;

  Bytes model((slots * slot_bits + 7) / 8, 0);
  mems_bitio_state ms;
  BIO_Mems_Encode_Start(model.data(), 0, &ms);
  for (int i = 0; i < slots; i++) {
    BIO_Mems_Encode_Seek(static_cast<uint32_t>(i * slot_bits + i % 7), &ms);
    BIO_Mems_Delta_Encode(value[i], &ms, nullptr);
  }

  for (uint32_t len : {16u, 100u, 8192u}) {
    SCOPED_TRACE(len);
    RandomFile rf(len);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      BIO_Random_Seek(static_cast<uint32_t>(i * slot_bits + i % 7), &rf.s);
      BIO_Random_Delta_Encode(value[i], &rf.s, nullptr);
    }
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
      BIO_Random_Seek(static_cast<uint32_t>(i * slot_bits + i % 7), &rf.s);
      ASSERT_EQ(BIO_Random_Delta_Decode(&rf.s, nullptr), value[i]) << i;
    }
    BIO_Random_Done(&rf.s);
    Bytes out = file_bytes(rf.f);
    ASSERT_EQ(out.size() % rf.s.len, 0u);
    ASSERT_GE(out.size(), model.size());
    // The file is padded to whole blocks, so only the part the model covers is compared.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + model.size()), model);
  }
}

// Byte offsets are 64-bit: a file written at 5 GB (a sparse file) reads back.
TEST(BitioRandom, PositionsBeyondFourGigabytes) {
  // The 13 extra bits place the start at bit 5 of the byte after 5 GiB, so neither the byte nor
  // the block is aligned.
  const qv_ullong at = 5ull * 8 * 1024 * 1024 * 1024 + 13;  // bit position at 5 GiB
  RandomFile rf(8192);
  if (fseeko(rf.f, static_cast<off_t>(at / 8), SEEK_SET) != 0) GTEST_SKIP() << "no large files here";
  BIO_Random_Seek_LL(at, &rf.s);
  EXPECT_EQ(rf.s.Base, (at / 8) & ~qv_ullong(8191));
  for (uint32_t x = 1; x <= 3000; x++) BIO_Random_Gamma_Encode(x * 7919, &rf.s, nullptr);
  qv_ullong end = BIO_Random_Tell_LL(&rf.s);
  EXPECT_EQ(BIO_Random_Tell(&rf.s), static_cast<uint32_t>(end));
  BIO_Random_Done(&rf.s);
  // The file must end with the block that holds the end position: setting the low 13 bits of the
  // byte offset gives that block's last byte, and adding 1 gives the size.
  EXPECT_EQ(static_cast<qv_ullong>(file_size(rf.f)), ((end / 8) | 8191) + 1);

  random_bitio_state s;
  BIO_Random_Start(rf.f, 8192, &s);
  BIO_Random_Seek_LL(at, &s);
  for (uint32_t x = 1; x <= 3000; x++) ASSERT_EQ(BIO_Random_Gamma_Decode(&s, nullptr), x * 7919);
  EXPECT_EQ(BIO_Random_Tell_LL(&s), end);
  BIO_Random_Done(&s);
  if (ftruncate(fileno(rf.f), 0) != 0) ADD_FAILURE();
}

// The last bits below 2^32 sit in the last byte of their block; the 32-bit
// seek must reload there instead of wrapping into the loaded block.
TEST(BitioRandom, ThirtyTwoBitSeekAndTellAtTheTop) {
  RandomFile rf(64);
  BIO_Random_Seek(0xFFFFFFFFu, &rf.s);
  EXPECT_EQ(BIO_Random_Tell(&rf.s), 0xFFFFFFFFu);
  BIO_Random_Encode_Bit(1, &rf.s);
  // The first bit fills its block, so this one lands in the next block, at bit 2^32.
  BIO_Random_Encode_Bit(1, &rf.s);
  EXPECT_EQ(BIO_Random_Tell(&rf.s), 1u);  // wraps
  EXPECT_EQ(BIO_Random_Tell_LL(&rf.s), 0x100000001ull);
  BIO_Random_Seek(0xFFFFFFFFu, &rf.s);
  // Reads both bits across the block change: 11 is 3, plus 1.
  EXPECT_EQ(BIO_Random_Binary_Decode(4, &rf.s, nullptr), 4u);
  BIO_Random_Done(&rf.s);
  if (ftruncate(fileno(rf.f), 0) != 0) ADD_FAILURE();
}

TEST(BitioRandom, BlockAllocationFailureIsFatal) {
  FILE* f = std::tmpfile();
  // Replaces the allocator for the whole program, so the hooks are reset below before other tests
  // run.
  Xmalloc = [](size_t) -> void* { return nullptr; };
  random_bitio_state s{};
  testing::internal::CaptureStderr();
  EXPECT_THROW(BIO_Random_Start(f, 8192, &s), FatalExit);
  testing::internal::GetCapturedStderr();
  reset_allocation_hooks();
  std::fclose(f);
}
