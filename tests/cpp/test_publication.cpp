// Publishing a collection in one step: the build lock of a name, staging
// areas that killed builds leave, and switches cut short at every file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "lib/messages.h"
#include "src/collection/publication.h"
#include "tests/cpp/test_support.h"

namespace {

using qv::StagingArea;
using qv_test::files_of;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::write_file;

using Files = std::map<std::string, std::string>;

// The old collection "n" beside another one, "m", that no switch of "n" may touch.
const Files kOld = {{"n.text", "old text"}, {"n.invf", "old invf"}, {"n.docnames", "old names"},
                    {"n.numidx", "old numbers"}, {"m.text", "other"}};
// What the new build of "n" makes: no .docnames, no .numidx.
const Files kNew = {{"n.text", "new text"}, {"n.invf", "new invf"}, {"n.chartab", "new table"},
                    {"n.wordrule", "new rule"}};

Files expected_after_switch() {
  Files files = kNew;
  files["m.text"] = "other";
  return files;
}

// The regular files of `dir` (a staging area left behind is a directory).
Files regular_files(const std::string& dir) {
  Files files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = read_file(e.path().string());
  return files;
}

void write_all(const std::string& dir, const Files& files) {
  for (const auto& [name, bytes] : files) write_file(dir + "/" + name, bytes);
}

// Builds "n" in `dir` from kNew; the staging area also holds a file that
// is no collection file (a host's copy of its source), which must not be
// published.
void publish_new(const std::string& dir) {
  StagingArea area(dir, "n");
  write_all(area.path(), kNew);
  write_file(area.path() + "/source.src", "copy of the source");
  area.publish();
}

// Runs publish_new in a child that dies by SIGKILL after `moved` files of
// the switch; true when it died so.
bool switch_killed_after(const std::string& dir, size_t moved) {
  static size_t kill_at;
  kill_at = moved;
  pid_t child = ::fork();
  if (child == 0) {
    qv::set_publication_hook([](size_t n) {
      if (n == kill_at) ::raise(SIGKILL);
    });
    testing::internal::CaptureStderr();
    try {
      publish_new(dir);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace

TEST(Publication, SwitchReplacesTheWholeCollectionAndNothingElse) {
  TempDir dir;
  write_all(dir.path(), kOld);
  publish_new(dir.path());
  EXPECT_EQ(files_of(dir.path()), expected_after_switch()) << "no staging area, no stale file, no source copy";
}

TEST(Publication, OneBuildPerName) {
  TempDir dir;
  StagingArea first(dir.path(), "n");
  qv::PrefixScope no_command("");
  qv::QuietErrors quiet;
  try {
    StagingArea second(dir.path(), "n");
    FAIL() << "a second build of the name started";
  } catch (const qv::FatalExit& e) {
    EXPECT_EQ(e.message, "another build of n in " + dir.path() + " is running (process " +
                             std::to_string(::getpid()) + ")");
  }
  // Another name is another lock.
  StagingArea other(dir.path(), "m");
}

TEST(Publication, FailedBuildLeavesTheOldCollectionAndNoArea) {
  TempDir dir;
  write_all(dir.path(), kOld);
  {
    StagingArea area(dir.path(), "n");
    write_all(area.path(), kNew);
    // Destroyed unpublished, as when a build fails.
  }
  EXPECT_EQ(files_of(dir.path()), kOld);
  // A directory that the build created goes with it when empty.
  const std::string fresh = dir.file("fresh");
  { StagingArea area(fresh, "n"); }
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST(Publication, AreaOfAKilledBuildIsClearedByTheNext) {
  TempDir dir;
  write_all(dir.path(), kOld);
  // What a build killed before its switch leaves: no lock held, an owner
  // that is gone, half-written files.
  const std::string area = dir.file(".n.staging");
  std::filesystem::create_directory(area);
  write_file(area + "/owner", "999999999\n");
  write_file(area + "/n.text", "half");
  write_file(area + "/folder.src", "copy");
  {
    qv::CollectionReadLock reading(dir.path(), "n");  // readers ignore it
  }
  EXPECT_EQ(read_file(dir.file("n.text")), "old text");
  publish_new(dir.path());
  EXPECT_EQ(files_of(dir.path()), expected_after_switch());
}

TEST(Publication, SwitchCutShortIsCompletedByTheNextReaderOrBuild) {
  for (bool by_reader : {true, false}) {
    for (size_t moved = 1; moved < kNew.size(); moved++) {
      SCOPED_TRACE((by_reader ? "reader after " : "build after ") + std::to_string(moved));
      TempDir dir;
      write_all(dir.path(), kOld);
      ASSERT_TRUE(switch_killed_after(dir.path(), moved));
      EXPECT_NE(regular_files(dir.path()), expected_after_switch()) << "the kill came mid-switch";
      if (by_reader) {
        qv::CollectionReadLock reading(dir.path(), "n");
      } else {
        StagingArea area(dir.path(), "n");
      }
      EXPECT_EQ(regular_files(dir.path()), expected_after_switch());
    }
  }
}
