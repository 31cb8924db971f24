// The driver with the inversion pass on a thread of its own: the same
// files as with one thread, the same limits on document length, and the
// same failure for a document that the first run did not read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/messages.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv_test;

namespace {

// Sets "QV_PASS_THREADS" for as long as it lives.
struct ThreadSetting {
  explicit ThreadSetting(const char* value) {
    if (const char* old = std::getenv("QV_PASS_THREADS")) saved_ = old, had_ = true;
    setenv("QV_PASS_THREADS", value, 1);
  }
  ~ThreadSetting() {
    if (had_) setenv("QV_PASS_THREADS", saved_.c_str(), 1);
    else unsetenv("QV_PASS_THREADS");
  }
  std::string saved_;
  bool had_ = false;
};

// About 3 MB of real text with 0x02 between documents: the corpora when
// present, else the standard library's modules.
std::string real_source() {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(qv_test::corpora_dir(), ec)) {
    if (e.path().extension() != ".src" || out.size() > (3u << 20)) continue;
    if (!out.empty()) out += '\x02';
    out += read_file(e.path().string());
  }
  if (out.size() > (3u << 20)) out.resize(3u << 20);
  std::string lib = python_stdlib_dir();
  for (auto it = fs::recursive_directory_iterator(lib, ec);
       !lib.empty() && it != fs::recursive_directory_iterator() && out.size() < (3u << 20); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".py") continue;
    std::string doc = read_file(it->path().string());
    for (char& c : doc)
      if (c == '\x02') c = ' ';
    if (!out.empty()) out += '\x02';
    out += doc;
  }
  return out;
}

CommandResult passes(const std::string& dir, std::vector<std::string> options, const std::string& source) {
  std::vector<std::string> args{"qv_passes", "-f", "c", "-d", dir};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(source);
  return run_command(qv_passes_main, args);
}

// The commands leave their name as the message prefix; the tests that
// follow expect none.
class PassWorker : public testing::Test {
 protected:
  void TearDown() override { set_msg_prefix(""); }
};

}  // namespace

TEST_F(PassWorker, BothDriverRunsWriteTheSameFilesOnOneThreadOrTwo) {
  const std::string text = real_source();
  if (text.size() < (1u << 20)) GTEST_SKIP() << "no real text at hand";
  TempDir one, two, src;
  const std::string source = src.file("in");
  write_file(source, text);
  for (int level : {2, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string L = "-" + std::to_string(level);
    // Small buffers: many chunks and merges for the worker to run.
    for (const TempDir* d : {&one, &two}) {
      ThreadSetting threads(d == &one ? "1" : "2");
      CommandResult r = passes(d->path(), {L, "-m", "1", "-s", "3", "-T1", "-I1"}, source);
      ASSERT_EQ(r.status, 0) << r.message << r.err;
    }
    ASSERT_EQ(files_of(one.path()), files_of(two.path())) << "first run";
    // The perfect hash draws from the clock: both second runs use one.
    ASSERT_EQ(run_command(qv_perf_hash_build_main, {"qv_perf_hash_build", "-f", "c", "-d", one.path()}).status, 0);
    ASSERT_EQ(run_command(qv_compression_dict_main, {"qv_compression_dict", "-f", "c", "-d", one.path(), "-S"}).status, 0);
    for (const char* name : {"c.invf.dict.hash", "c.text.dict"})
      fs::copy_file(one.file(name), two.file(name), fs::copy_options::overwrite_existing);
    for (const TempDir* d : {&one, &two}) {
      ThreadSetting threads(d == &one ? "1" : "2");
      CommandResult r = passes(d->path(), {L, "-c", "2", "-W", "-T2", "-I2"}, source);
      ASSERT_EQ(r.status, 0) << r.message << r.err;
    }
    auto a = files_of(one.path()), b = files_of(two.path());
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, bytes] : a) EXPECT_TRUE(b[name] == bytes) << name << " differs";
  }
}

TEST_F(PassWorker, DocumentLengthLimitIsTheSame) {
  // The threaded driver reads into a larger buffer, so a long document may
  // arrive whole; it must be refused all the same.
  struct Case {
    const char* name;
    std::vector<size_t> docs;  // lengths, 'a' bytes, each followed by 0x02
    bool refused;
  };
  const std::vector<Case> cases = {
      {"just fits", {8191}, false},
      {"one byte too long", {8192}, true},
      {"too long after short ones", {10, 20, 30000, 5}, true},
      {"many that fit", std::vector<size_t>(3000, 8000), false},
      {"too long and last, no separator", {9000}, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string input;
    for (size_t i = 0; i < c.docs.size(); i++) {
      input += std::string(c.docs[i], 'a');
      if (i + 1 < c.docs.size() || std::string(c.name).find("no separator") == std::string::npos) input += '\x02';
    }
    write_file(dir.file("in"), input);
    std::vector<CommandResult> results;
    for (const char* threads : {"1", "2"}) {
      ThreadSetting setting(threads);
      results.push_back(passes(dir.path(), {"-b", "8", "-T1", "-I1"}, dir.file("in")));
    }
    EXPECT_EQ(results[0].status, c.refused ? 1 : 0) << c.name;
    EXPECT_EQ(results[1].status, results[0].status) << c.name;
    EXPECT_EQ(results[1].message, results[0].message) << c.name;
    if (c.refused) {
      EXPECT_EQ(results[1].message, "qv_passes : The document is in excess of 8192 chars long");
    }
  }
}

TEST_F(PassWorker, AFatalErrorOfTheWorkerEndsTheRunAsOnOneThread) {
  // The second run reads a source whose third document has a word the
  // first run never saw: the inversion pass, on the worker, stops the run.
  TempDir one, two, src;
  std::string first, second;
  for (int i = 0; i < 2000; i++) {
    std::string doc = "common words in document " + std::to_string(i % 50) + " of the test";
    first += doc + '\x02';
    second += (i == 2 ? doc + " unheard" : doc) + '\x02';
  }
  write_file(src.file("first"), first);
  write_file(src.file("second"), second);
  std::vector<CommandResult> results;
  for (const TempDir* d : {&one, &two}) {
    ThreadSetting threads(d == &one ? "1" : "2");
    ASSERT_EQ(passes(d->path(), {"-T1", "-I1"}, src.file("first")).status, 0);
    ASSERT_EQ(run_command(qv_perf_hash_build_main, {"qv_perf_hash_build", "-f", "c", "-d", d->path()}).status, 0);
    ASSERT_EQ(run_command(qv_compression_dict_main, {"qv_compression_dict", "-f", "c", "-d", d->path(), "-S"}).status, 0);
    results.push_back(passes(d->path(), {"-T2", "-I2"}, src.file("second")));
  }
  EXPECT_EQ(results[0].status, 1);
  EXPECT_NE(results[0].message.find("Document 3 does not match"), std::string::npos) << results[0].message;
  EXPECT_EQ(results[1].status, results[0].status);
  EXPECT_EQ(results[1].message, results[0].message);
}

namespace {

// Both driver runs of a build with `-j threads` into `dir`, with `hash_from`
// (when set) giving the perfect hash, which draws from the clock.
void build_with_threads(const TempDir& dir, int threads, const std::vector<std::string>& first,
                        const std::vector<std::string>& second, const std::string& source,
                        const TempDir* hash_from) {
  const std::vector<std::string> j = {"-j", std::to_string(threads)};
  std::vector<std::string> a = first, b = second;
  a.insert(a.end(), j.begin(), j.end());
  b.insert(b.end(), j.begin(), j.end());
  CommandResult r = passes(dir.path(), a, source);
  ASSERT_EQ(r.status, 0) << r.message << r.err;
  if (hash_from) {
    fs::copy_file(hash_from->file("c.invf.dict.hash"), dir.file("c.invf.dict.hash"),
                  fs::copy_options::overwrite_existing);
  } else {
    ASSERT_EQ(run_command(qv_perf_hash_build_main, {"qv_perf_hash_build", "-f", "c", "-d", dir.path()}).status, 0);
  }
  ASSERT_EQ(run_command(qv_compression_dict_main, {"qv_compression_dict", "-f", "c", "-d", dir.path(), "-S"}).status, 0);
  r = passes(dir.path(), b, source);
  ASSERT_EQ(r.status, 0) << r.message << r.err;
}

}  // namespace

TEST_F(PassWorker, EveryThreadCountWritesTheFilesOfOne) {
  std::string text = real_source();
  if (text.size() < (1u << 20)) GTEST_SKIP() << "no real text at hand";
  // Empty documents (also first and last), one of the longest a run takes
  // (-b 64: 65535 bytes), and paragraph ends for level 3.
  std::string longest(64 * 1024 - 1, 'x');
  for (size_t i = 0; i < longest.size(); i += 7) longest[i] = ' ';
  text = "\x02\x02" + text.substr(0, 1u << 20) + "\x02\x02" + longest + "\x02" + text.substr(1u << 20);
  for (size_t i = 0; i < text.size(); i += 5000) text[i] = i % 2 ? '\x03' : '\x02';
  text += "\x02";
  TempDir src;
  write_file(src.file("in"), text);
  struct Case {
    const char* name;
    std::vector<std::string> first, second;
  };
  // -m 0.25: some tens of chunks, merged three at a time, or each on its
  // own as it ends (on more threads, beside the inversion of the next).
  const std::vector<Case> cases = {
      {"level 2, stemmed, weights", {"-2", "-b", "64", "-m", "0.25", "-s", "3", "-T1", "-I1"},
       {"-2", "-b", "64", "-c", "3", "-W", "-T2", "-I2"}},
      {"level 2, a merge for each chunk", {"-2", "-b", "64", "-m", "0.25", "-s", "3", "-T1", "-I1"},
       {"-2", "-b", "64", "-W", "-T2", "-I2"}},
      {"level 3, folded", {"-3", "-b", "64", "-m", "0.25", "-s", "1", "-T1", "-I1"},
       {"-3", "-b", "64", "-c", "3", "-T2", "-I2"}},
      {"level 1, unstemmed", {"-1", "-b", "64", "-m", "1", "-s", "0", "-T1", "-I1"},
       {"-1", "-b", "64", "-c", "2", "-T2", "-I2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir one;
    build_with_threads(one, 1, c.first, c.second, src.file("in"), nullptr);
    const auto want = files_of(one.path());
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      TempDir many;
      build_with_threads(many, threads, c.first, c.second, src.file("in"), &one);
      auto got = files_of(many.path());
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [name, bytes] : want) EXPECT_TRUE(got[name] == bytes) << name << " differs";
    }
  }
}

// Allocations of one size fail after the first of them.
std::atomic<size_t> one_buffer_size{0};
std::atomic<int> buffers_asked{0};
void* one_buffer_of_that_size(size_t n) {
  if (n == one_buffer_size && buffers_asked++ > 0) return nullptr;
  return std::malloc(n);
}

// Without room for a second chunk buffer, each chunk waits for the merge
// of the one before: the files stay those of one thread.
TEST_F(PassWorker, NoRoomForASecondChunkBufferWaitsForEachMerge) {
  std::string text = real_source();
  if (text.size() < (1u << 20)) GTEST_SKIP() << "no real text at hand";
  TempDir src;
  write_file(src.file("in"), text);
  const std::vector<std::string> first = {"-2", "-m", "0.1", "-s", "3", "-T1", "-I1"};
  const std::vector<std::string> second = {"-2", "-W", "-T2", "-I2"};
  TempDir one;
  build_with_threads(one, 1, first, second, src.file("in"), nullptr);
  // The chunk file starts with its magic number and the largest chunk's bytes.
  const std::string chunk = read_file(one.file("c.invf.chunk"));
  ASSERT_GE(chunk.size(), 8u);
  one_buffer_size = le::get_u32(bytes(chunk) + 4);
  buffers_asked = 0;
  TempDir many;
  Xmalloc = one_buffer_of_that_size;
  build_with_threads(many, 3, first, second, src.file("in"), &one);
  reset_allocation_hooks();
  EXPECT_GT(buffers_asked, 2);
  const auto want = files_of(one.path());
  auto got = files_of(many.path());
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, bytes] : want) EXPECT_TRUE(got[name] == bytes) << name << " differs";
}

TEST_F(PassWorker, TheFirstFailingDocumentIsReportedWhateverTheThreads) {
  // The second run reads documents that the first did not: a token without
  // an entry in a complete dictionary (the text pass fails), or a word
  // whose stem the first run never saw (the inversion pass fails). Spread
  // over several batches, the first failure in input order (and for one
  // document the text pass's) is the one reported.
  struct Case {
    const char* name;
    int text_fault, ivf_fault;  // documents, -1 for none
    const char* expect;
  };
  const std::vector<Case> cases = {
      {"inversion only, late", -1, 10000, "Document 10001 does not match"},
      {"text first", 6000, 10000, "Error during processing of \"text.pass2\""},
      {"inversion first", 10400, 5200, "Document 5201 does not match"},
      {"inversion first, one batch", 5300, 5200, "Document 5201 does not match"},
      {"both in one document", 7200, 7200, "Error during processing of \"text.pass2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src;
    std::string first, second;
    for (int i = 0; i < 12000; i++) {
      std::string doc = "common words in document " + std::to_string(i % 50) + " of the test";
      first += doc + " unseen\x02";
      if (i == c.text_fault) doc += " unseen";  // no stem of it: a token the dictionary lacks
      if (i == c.ivf_fault) doc += " unheard";
      second += doc + '\x02';
    }
    // The first source has "unseen" for the inversion but the text pass
    // is complete with "-C" over a source without it.
    std::string text_only;
    for (int i = 0; i < 12000; i++)
      text_only += "common words in document " + std::to_string(i % 50) + " of the test unheard\x02";
    write_file(src.file("first"), first);
    write_file(src.file("text"), text_only);
    write_file(src.file("second"), second);
    std::vector<CommandResult> results;
    for (int threads : {1, 2, 3, 8}) {
      TempDir d;
      ASSERT_EQ(passes(d.path(), {"-s", "1", "-I1"}, src.file("first")).status, 0);
      ASSERT_EQ(passes(d.path(), {"-T1"}, src.file("text")).status, 0);
      ASSERT_EQ(run_command(qv_perf_hash_build_main, {"qv_perf_hash_build", "-f", "c", "-d", d.path()}).status, 0);
      ASSERT_EQ(run_command(qv_compression_dict_main, {"qv_compression_dict", "-f", "c", "-d", d.path(), "-C"}).status, 0);
      results.push_back(passes(d.path(), {"-j", std::to_string(threads), "-T2", "-I2"}, src.file("second")));
      EXPECT_EQ(results.back().status, 1) << threads;
      EXPECT_NE(results.back().message.find(c.expect), std::string::npos) << threads << ": " << results.back().message;
      EXPECT_EQ(results.back().message, results[0].message) << threads;
      EXPECT_EQ(results.back().err, results[0].err) << threads;
    }
  }
}

TEST_F(PassWorker, NovelTokensAreNumberedAsOnOneThread) {
  // A dictionary of the first quarter of the text: the rest brings novel
  // tokens, numbered in order of first appearance under each method.
  std::string text = real_source();
  if (text.size() < (1u << 20)) GTEST_SKIP() << "no real text at hand";
  TempDir src;
  write_file(src.file("part"), text.substr(0, text.size() / 4));
  write_file(src.file("all"), text);
  for (const char* method : {"-H", "-B", "-D", "-Y", "-M"}) {
    SCOPED_TRACE(method);
    std::map<std::string, std::string> want;
    for (int threads : {1, 2, 3, 8}) {
      TempDir d;
      ASSERT_EQ(passes(d.path(), {"-T1"}, src.file("part")).status, 0);
      ASSERT_EQ(run_command(qv_compression_dict_main,
                            {"qv_compression_dict", "-f", "c", "-d", d.path(), "-S", method}).status, 0);
      CommandResult r = passes(d.path(), {"-j", std::to_string(threads), "-T2"}, src.file("all"));
      ASSERT_EQ(r.status, 0) << r.message << r.err;
      auto got = files_of(d.path());
      if (threads == 1) want = got;
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [name, bytes] : want) EXPECT_TRUE(got[name] == bytes) << threads << ": " << name << " differs";
    }
  }
}
