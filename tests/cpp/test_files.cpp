// Base path and file names, magic numbers, failure modes, clock text,
// memory chains and the counting file wrapper.
#include <gtest/gtest.h>

#include <cstring>

#include <cstdlib>

#include "lib/filestats.h"
#include "lib/memlib.h"
#include "lib/timing.h"
#include "lib/xmalloc.h"
#include "src/collection/files.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;

namespace {
// Leaves the base path unset and the message prefix empty around a test.
struct BasePathGuard {
  BasePathGuard() { msg_prefix = ""; }
  // This also runs when a failed ASSERT returns early, so a temporary directory set as the base
  // path does not carry over into the next test.
  ~BasePathGuard() { set_basepath(nullptr); }
};
}  // namespace

TEST(BasePath, NamesFollowTheBasePathRules) {
  BasePathGuard guard;
  struct Case {
    const char* dir;
    const char* expected;
  } cases[] = {
      {"", "./c.text"},
      {"a/b/", "a/b/./c.text"},
      {"a/b", "a/b/c.text"},
      {"/", "/./c.text"},
  };
  // A path that is empty or ends in a slash is followed by "./", the others by a plain "/", so
  // "a/b/" gives "a/b/./c.text" while "a/b" gives "a/b/c.text".
  for (const auto& c : cases) {
    set_basepath(c.dir);
    EXPECT_STREQ(make_name("c", ".text", nullptr), c.expected) << c.dir;
  }
  char buffer[NAME_BUFFER_SIZE];
  set_basepath("d");
  EXPECT_EQ(make_name("x", ".invf.dict", buffer), buffer);
  EXPECT_STREQ(buffer, "d/x.invf.dict");
}

TEST(BasePath, UnsetTakesQVDATAWithAWarning) {
  BasePathGuard guard;
  set_basepath(nullptr);
  setenv("QVDATA", "/data/q", 1);
  // The path was cleared before QVDATA got this value, so both the value and the warning must come
  // from the get_basepath call inside the capture.
  testing::internal::CaptureStderr();
  EXPECT_STREQ(get_basepath(), "/data/q");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Setting basepath from environment");
  unsetenv("QVDATA");
}

TEST(BasePath, TooLongANameIsRefused) {
  BasePathGuard guard;
  set_basepath("d");
  std::string name(600, 'n');
  testing::internal::CaptureStderr();
  EXPECT_THROW(make_name(name.c_str(), ".text", nullptr), FatalExit);
  testing::internal::GetCapturedStderr();
}

TEST(MagicNumbers, OpeningChecksTheFirstFourBytes) {
  TempDir dir;
  BasePathGuard guard;
  set_basepath(dir.path().c_str());
  // The first letter goes in the top byte: 'Q', 'V', 'S', 'D' gives 0x51565344, which lies in the
  // file low byte first, as "DSVQ".
  const uint32_t stats = magic_number('Q', 'V', 'S', 'D');
  EXPECT_EQ(stats, MAGIC_TEXT_STATS);
  struct Case {
    const char* bytes;
    const char* error;  // null: opens
  } cases[] = {
      {"DSVQrest", nullptr},
      {"DSVR", "No QV magic number \"%s\""},
      {"TSVQ", "Wrong QV magic number \"%s\""},
      {"DSV", "No magic number \"%s\""},
  };
  // The failing cases differ in kind: "DSVR" spoils the byte that holds 'Q', "TSVQ" is well formed
  // but of another type, and "DSV" ends before four bytes are read.
  for (const auto& c : cases) {
    write_file(dir.file("c.text.stats"), c.bytes);
    std::string path = dir.file("c.text.stats");
    std::string expected;
    if (c.error) {
      char buf[600];
      std::snprintf(buf, sizeof buf, c.error, path.c_str());
      expected = buf;
    }
    // Mode 1 prints through Message and returns null; mode 2 is silent.
    testing::internal::CaptureStderr();
    FilePtr f(open_file("c", ".text.stats", "rb", stats, MAGIC_MESSAGE));
    std::string err = testing::internal::GetCapturedStderr();
    if (!c.error) {
      ASSERT_TRUE(f) << c.bytes;
      // Position 4 shows that opening consumed the magic number and left the stream at the data
      // after it.
      EXPECT_EQ(std::ftell(f.get()), 4);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_FALSE(f);
      EXPECT_EQ(err, expected + "\n");
      testing::internal::CaptureStderr();
      EXPECT_EQ(open_file("c", ".text.stats", "rb", stats, MAGIC_SILENT), nullptr);
      EXPECT_EQ(open_file("c", ".text.stats", "rb", stats, 7), nullptr);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      // Mode 0 is fatal with status 1.
      testing::internal::CaptureStderr();
      try {
        open_file("c", ".text.stats", "rb", stats, MAGIC_FATAL);
        ADD_FAILURE() << "fatal mode returned";
      } catch (const FatalExit& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.message, expected);
      }
      testing::internal::GetCapturedStderr();
    }
  }
}

TEST(MagicNumbers, CreateWritesLittleEndianAndQuietModeStillThrowsWhenFatal) {
  TempDir dir;
  BasePathGuard guard;
  set_basepath(dir.path().c_str());
  {
    // The inner scope closes the file before it is read back, since buffered bytes may not reach
    // it until then.
    FilePtr f(create_file("c", ".invf", "wb", MAGIC_INVF, MAGIC_FATAL));
    ASSERT_TRUE(f);
  }
  // The length is given because the first byte is zero and would end a plain C string at once.
  EXPECT_EQ(read_file(dir.file("c.invf")), std::string("\0IVQ", 4));

  int saved = getVerbosity();
  setVerbosity(0);
  std::string missing = dir.file("none/x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_named_file(missing.c_str(), "rb", 0, MAGIC_MESSAGE), nullptr);
  EXPECT_THROW(create_named_file(missing.c_str(), "wb", 0, MAGIC_FATAL), FatalExit);
  // Both calls fail for the same reason, yet exactly one message may appear at verbosity 0.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unable to open \"" + missing + "\": " + std::strerror(ENOENT) + "\n");
  setVerbosity(saved);
}

TEST(Clock, NormaliseAndText) {
  struct Case {
    TimeVal in, out;
  } cases[] = {
      {{5, -1}, {4, 999999}},
      {{5, 2000001}, {7, 1}},
      {{5, 1000000}, {5, 1000000}},
      {{0, 0}, {0, 0}},
  };
  // Carrying starts above 1000000, not at it: {5, 2000001} becomes {7, 1} while {5, 1000000}
  // stays. A negative count borrows a second, so {5, -1} becomes {4, 999999}.
  for (const auto& c : cases) {
    TimeVal t = c.in;
    time_normalise(&t);
    EXPECT_EQ(t.tv_sec, c.out.tv_sec);
    EXPECT_EQ(t.tv_usec, c.out.tv_usec);
  }
  TimeVal zero{0, 0}, later{3723, 450000};
  EXPECT_STREQ(cputime_string(&zero), "00:00:00.00");
  EXPECT_STREQ(cputime_string(&later), "01:02:03.45");
  double user = 1, sys = 1;
  EXPECT_EQ(CPUTime(&user, &sys), 0.0);
  EXPECT_EQ(user + sys, 0.0);
}

TEST(MemChain, ReleasesEveryBlock) {
  // Static storage lets the lambda use the counter without a capture; the assignment below resets
  // it if the test is repeated in one process.
  static int frees = 0;
  frees = 0;
  Xfree = [](void* p) {
    frees++;
    std::free(p);
  };
  memchain_t* chain = memchain_create(Xmalloc(10));
  for (int i = 0; i < 4; i++) memchain_add(chain, Xmalloc(20));
  memchain_free(chain);
  reset_allocation_hooks();
  // One block from create and four added ones give five calls to Xfree, so the links take no
  // separately freed block.
  EXPECT_EQ(frees, 5);
  memchain_free(memchain_create(nullptr));  // an empty chain
}

TEST(CountingFile, CountsReadsBytesAndSeeks) {
  TempDir dir;
  std::string path = dir.file("f.bin");
  File* w = Fopen(path.c_str(), "wb", MAGIC_WEIGHTS);
  ASSERT_NE(w, nullptr);
  std::fputs("abcdefgh", w->f);
  EXPECT_EQ(Fclose(w), 0);

  File* f = Fopen(path.c_str(), "rb", MAGIC_WEIGHTS);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name, "f.bin");
  char buf[8];
  EXPECT_EQ(Fread(buf, 2, 2, f), 2u);
  // Eight elements are asked for but 4 remain: the file holds 12 bytes, less the magic number and
  // the 4 bytes just read.
  EXPECT_EQ(Fread(buf, 1, 8, f), 4u);
  Fseek(f, 4, SEEK_SET);
  Rewind(f);
  // The byte count is 4 + 4 from the two Fread calls, without the magic number that Fopen read.
  // Rewind counts as a seek, like Fseek.
  EXPECT_EQ(f->Current.NumReads, 2u);
  EXPECT_EQ(f->Current.NumBytes, 8u);
  EXPECT_EQ(f->Current.NumSeeks, 2u);
  ZeroFileStats(f);
  EXPECT_EQ(f->Current.NumReads, 0u);
  EXPECT_EQ(f->Cumulative.NumBytes, 8u);
  Fclose(f);
  EXPECT_EQ(Fopen(path.c_str(), "rb", MAGIC_INVF), nullptr) << "wrong magic";
  EXPECT_EQ(Fclose(nullptr), 0);
}
