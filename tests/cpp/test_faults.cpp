// Builds of a small collection in which one allocation, or one write or
// close of a file, fails: for every such point the build must end with a
// fatal error (never a crash, a leak, or a broken collection reported as
// built) that leaves the collection it was to replace as it was, and the
// next build in the same process must succeed and give the same files as a
// build that met no fault. A failed write is reported as the full disk it
// stands for, naming the file. An allocation that the build can
// do without, or the close of a temporary file that has been read back in
// full, may fail unreported, if the collection comes out whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "lib/bitio_m_random.h"
#include "lib/filestats.h"
#include "lib/xmalloc.h"
#include "lib/messages.h"
#include "pipeline/pipeline.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"
#include "tests/cpp/test_support.h"

namespace {

using qv_test::AllocationWatch;
using qv_test::files_of;
using qv_test::read_file;
using qv_test::TempDir;

// Twelve short documents of the standard library's text and one empty one.
const std::string kSource = QV_SOURCE_DIR "/tests/fuzz/base_source.txt";

using Files = std::map<std::string, std::string>;

struct Outcome {
  bool failed = false;
  std::string message;
  int error_number = 0;
  std::string filename;
};

// One build of collection "faults" in `dir` from `source`, its messages
// kept off the test's output.
Outcome build(const std::string& dir, const std::string& source) {
  Outcome outcome;
  testing::internal::CaptureStderr();
  try {
    qv::makeindex(source.c_str(), dir.c_str(), "faults", 1);
  } catch (const qv::FatalExit& e) {
    outcome.failed = true;
    outcome.message = e.message;
    outcome.error_number = e.error_number;
    outcome.filename = e.filename;
  }
  testing::internal::GetCapturedStderr();
  return outcome;
}

class BuildFaults : public testing::Test {
 protected:
  void SetUp() override {
    verbosity_ = qv::getVerbosity();
    source_ = make_source();
    if (!qv_test::file_exists(source_)) GTEST_SKIP() << "no " << source_;
    qv::setVerbosity(0);
    qv::setAllowedCharacters(qv::allowedchars_alphanumeric);
    Outcome clean = build(dir_.path());
    ASSERT_FALSE(clean.failed) << clean.message;
    clean_ = files_of(dir_.path());
    ASSERT_GT(clean_.size(), 5u);
  }

  // The build after a failed one succeeds and matches the clean build.
  void expect_whole_build(const std::string& after) {
    Outcome next = build(dir_.path());
    ASSERT_FALSE(next.failed) << after << ": " << next.message;
    Files files = files_of(dir_.path());
    EXPECT_EQ(files.size(), clean_.size()) << after;
    for (const auto& [name, bytes] : clean_)
      EXPECT_TRUE(files.count(name) && files[name] == bytes) << after << ": " << name << " differs";
  }

  // The tests that follow expect the settings a process starts with.
  void TearDown() override { qv::setVerbosity(verbosity_); }

  virtual std::string make_source() { return kSource; }
  Outcome build(const std::string& dir) { return ::build(dir, source_); }

  // Fails every write and close of a build in turn.
  void sweep_writes();

  TempDir dir_;
  TempDir source_dir_;
  std::string source_;
  Files clean_;
  int verbosity_ = 0;
};

// A build of some 4000 stems, so that the inversion's state records take
// several windows and its files many writes.
class LargeBuildFaults : public BuildFaults {
 protected:
  std::string make_source() override {
    std::string text;
    uint32_t x = 12345;
    for (int doc = 0; doc < 40; doc++) {
      if (doc) text += '\x02';
      for (int w = 0; w < 150; w++) {
        x = x * 1103515245u + 12345u;
        uint32_t n = (x >> 8) % 4000;
        for (int i = 0; i < 4; i++, n /= 26) text += static_cast<char>('a' + n % 26);
        text += w % 12 == 11 ? ".\n" : " ";
      }
    }
    std::string path = source_dir_.file("source");
    qv_test::write_file(path, text);
    return path;
  }
};

TEST_F(BuildFaults, EveryFailedAllocationEndsTheBuild) {
  size_t points;
  {
    AllocationWatch watch;
    ASSERT_FALSE(build(dir_.path()).failed);
    points = AllocationWatch::calls;
    EXPECT_TRUE(AllocationWatch::live->empty()) << AllocationWatch::live->size() << " blocks left";
  }
  ASSERT_GT(points, 20u);
  std::map<std::string, int> messages;
  int absorbed = 0;
  for (size_t k = 0; k < points; k++) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    Outcome outcome;
    size_t reached;
    {
      AllocationWatch watch;
      AllocationWatch::fail_at = static_cast<long>(k);
      outcome = build(dir_.path());
      reached = AllocationWatch::calls;
      EXPECT_TRUE(AllocationWatch::live->empty()) << AllocationWatch::live->size() << " blocks left";
    }
    // The perfect hash draws its tables from the clock, so a build may need
    // fewer allocations than the first one and never come to the k-th.
    if (outcome.failed) {
      EXPECT_FALSE(outcome.message.empty());
      messages[outcome.message]++;
      EXPECT_TRUE(files_of(dir_.path()) == clean_) << "the failed build changed the collection";
    } else if (reached > k) {
      absorbed++;
      EXPECT_TRUE(files_of(dir_.path()) == clean_) << "a failed allocation broke the collection";
    }
    expect_whole_build("after allocation " + std::to_string(k));
    if (HasFailure()) break;
  }
  std::printf("%zu allocation points, %d done without; messages:\n", points, absorbed);
  for (const auto& [message, count] : messages) std::printf("  %3d x %s\n", count, message.c_str());
  RecordProperty("allocation_points", static_cast<int>(points));
}

// Disarms the write-fault seam however the test ends.
struct WriteFaultScope {
  explicit WriteFaultScope(long fail_at) { qv::arm_write_faults(fail_at); }
  ~WriteFaultScope() { qv::disarm_write_faults(); }
};

TEST_F(BuildFaults, EveryFailedWriteOrCloseEndsTheBuild) { sweep_writes(); }
TEST_F(LargeBuildFaults, EveryFailedWriteOrCloseEndsTheBuild) { sweep_writes(); }

void BuildFaults::sweep_writes() {
  long points;
  {
    // Counting alone changes nothing in the files.
    WriteFaultScope seam(-1);
    Outcome counted = build(dir_.path());
    points = qv::write_fault_points();
    ASSERT_FALSE(counted.failed) << counted.message;
  }
  Files files = files_of(dir_.path());
  EXPECT_TRUE(files == clean_);
  ASSERT_GT(points, 20);
  std::map<std::string, int> messages;
  int absorbed = 0, full_disks = 0;
  for (long k = 0; k < points; k++) {
    SCOPED_TRACE("write or close " + std::to_string(k));
    Outcome outcome;
    long reached;
    {
      WriteFaultScope seam(k);
      outcome = build(dir_.path());
      reached = qv::write_fault_points();
    }
    if (outcome.failed) {
      EXPECT_FALSE(outcome.message.empty());
      messages[outcome.message]++;
      EXPECT_TRUE(files_of(dir_.path()) == clean_) << "the failed build changed the collection";
      // A write fails as a full disk, a close as an I/O error: the error
      // says so after its line and names the file.
      EXPECT_TRUE(outcome.error_number == ENOSPC || outcome.error_number == EIO) << outcome.message;
      EXPECT_FALSE(outcome.filename.empty()) << outcome.message;
      const std::string reason = std::string(": ") + std::strerror(outcome.error_number);
      EXPECT_TRUE(outcome.message.size() > reason.size() &&
                  outcome.message.compare(outcome.message.size() - reason.size(), reason.size(), reason) == 0)
          << outcome.message;
      if (outcome.error_number == ENOSPC) full_disks++;
    } else if (reached > k) {
      absorbed++;
      EXPECT_TRUE(files_of(dir_.path()) == clean_) << "a failed write broke the collection";
    }
    expect_whole_build("after write " + std::to_string(k));
    if (HasFailure()) break;
  }
  EXPECT_GT(full_disks, 0);
  std::printf("%ld write and close points, %d done without; messages:\n", points, absorbed);
  for (const auto& [message, count] : messages) std::printf("  %3d x %s\n", count, message.c_str());
  RecordProperty("write_points", static_cast<int>(points));
}

}  // namespace

namespace {

// A block of the random-access bit file whose write fails must not vanish:
// either the bit file stops with a fatal error or the stream still reports
// the failure when it is closed.
TEST(WriteFaults, RandomBitFileKeepsAFailedBlockWrite) {
  TempDir dir;
  bool reported = false;
  for (long k = 0; k < 4 && !HasFailure(); k++) {
    SCOPED_TRACE("write " + std::to_string(k));
    WriteFaultScope seam(k);
    qv::FilePtr f(qv::open_stream(dir.file("bits").c_str(), "w+b"));
    ASSERT_TRUE(f);
    qv::random_bitio_state bs{};
    bool failed = false;
    testing::internal::CaptureStderr();
    try {
      qv::BIO_Random_Start(f.get(), 64, &bs);
      // Blocks of 64 bytes, each left for the next: every one is written
      // back, and the stream's 512-byte buffer reaches the file several
      // times on the way.
      for (uint32_t pos = 0; pos < 64 * 8 * 40; pos += 64 * 8 + 3) {
        qv::BIO_Random_Seek(pos, &bs);
        for (int i = 0; i < 64; i++) qv::BIO_Random_Encode_Bit(i & 1, &bs);
      }
      qv::BIO_Random_Done(&bs);
    } catch (const qv::FatalExit&) {
      failed = true;
      if (bs.Buf) qv::Xfree(bs.Buf);
    }
    testing::internal::GetCapturedStderr();
    if (!failed) failed = !qv::close_written(f);
    EXPECT_TRUE(failed) << "the failed write went unnoticed";
    reported = reported || failed;
  }
  EXPECT_TRUE(reported);
}

}  // namespace
