// The pass driver: options, validation, document splitting, files, dumps.
#include <gtest/gtest.h>

#include <cstring>

#include <cstdlib>
#include <random>

#include "commands/commands.h"
#include "src/driver/pass_table.h"
#include "src/collection/files.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;

namespace {

// A pass that records what the driver gives it.
struct Recording {
  // A rejected document is not stored here, so after a failed run the vector holds what was
  // accepted before it.
  std::vector<std::string> documents;
  std::vector<std::string> calls;  // "init:<name>", "done:<name>"
  int fail_at = -1;                // process returns -1 for this document
  uint8_t level = 0;
  uint32_t invf_memory = 0;
  int stem = -1;
  uint32_t chunk_limit = 0;
  uint8_t weights = 0;
  int releases = 0;
};
// The hooks given to PassOverride carry no context argument, so they share their state through
// this global. SetUp resets it once per test; a test that runs the driver again and compares the
// accumulated vectors or counters must reset it itself.
Recording rec;

// Copies the option globals when the pass starts, so a test sees the values in force at init
// rather than whatever they hold after the run.
int rec_init(const char* name) {
  rec.calls.push_back(std::string("init:") + name);
  rec.level = InvfLevel;
  rec.invf_memory = invf_buffer_size;
  rec.stem = stem_method;
  rec.chunk_limit = ChunkLimit;
  rec.weights = MakeWeights;
  return 0;
}
int rec_process(const unsigned char* s, size_t n) {
  // The vector's size is the number of documents accepted so far, so fail_at = 1 accepts the first
  // document and rejects the second. The default of -1 can never equal a size.
  if (static_cast<int>(rec.documents.size()) == rec.fail_at) return -1;
  // The length is passed explicitly because a document may contain zero bytes.
  rec.documents.emplace_back(reinterpret_cast<const char*>(s), n);
  return 0;
}
int rec_done(const char* name) {
  rec.calls.push_back(std::string("done:") + name);
  return 0;
}
void rec_release() { rec.releases++; }

class Driver : public testing::Test {
 protected:
  void SetUp() override { rec = Recording{}; }
  // The base path is process-wide state, so it is cleared before the temporary directory goes away
  // and the next test starts.
  void TearDown() override { set_basepath(nullptr); }

  // Runs qv_passes with a recording text.pass1 over the given input files.
  CommandResult run(std::vector<std::string> args) {
    // A local object, so the recording hooks stay in place until run_command has returned.
    PassOverride pass(PASS_TEXT_1, rec_init, rec_process, rec_done, rec_release);
    // Callers pass options and files alone; the program name takes the argv[0] place.
    args.insert(args.begin(), "qv_passes");
    return run_command(qv_passes_main, args);
  }
  // Returns the path so that the call can stand inside an argument list. Reusing a name replaces
  // the earlier contents, as the loop over cases does with "in".
  std::string source(const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    write_file(path, bytes);
    return path;
  }
  TempDir dir;
};

}  // namespace

// A separator ends a document, and text left after the last one is a document too, but an empty
// remainder is not: two separators give two empty documents, not three, and empty input gives
// none.
TEST_F(Driver, SplitsDocumentsAtTheSeparator) {
  struct Case {
    const char* name;
    // Literals such as "a\x02" "b" are split because a hex escape swallows all hex digits that
    // follow: "\x02b" would be the single byte 0x2b. The binary case gives its length, 6, because
    // a plain conversion would stop at the first zero byte.
    std::string input;
    std::vector<std::string> documents;
  } cases[] = {
      {"trailing separator", "a\x02" "b\x02", {"a", "b"}},
      {"text after the last separator", "a\x02" "b", {"a", "b"}},
      {"two empty documents", "\x02\x02", {"", ""}},
      {"empty input", "", {}},
      {"one document, no separator", "hello world", {"hello world"}},
      {"binary bytes", std::string("\x00\x01\x03\xff\x02\x00", 6), {std::string("\x00\x01\x03\xff", 4), std::string("\x00", 1)}},
  };
  for (const auto& c : cases) {
    rec = Recording{};
    auto result = run({"-f", "coll", "-d", dir.path(), "-T1", source("in", c.input)});
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
    EXPECT_EQ(rec.documents, c.documents) << c.name;
    // Init and done run once each even when the input holds no document.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"init:coll", "done:coll"})) << c.name;
    EXPECT_EQ(rec.releases, 1) << c.name;
    std::string last = "qv_passes : Documents       : " + std::to_string(c.documents.size()) + "\n";
    EXPECT_TRUE(result.err.ends_with(last)) << c.name << ": " << result.err;
  }
}

TEST_F(Driver, ReportLines) {
  auto result = run({"-f", "c", "-d", dir.path(), "-T1", source("in", "a\x02")});
  ASSERT_EQ(result.status, 0);
  // The whole text is compared, so padding and line order are fixed as well. The times read zero
  // because the recording hooks do almost nothing.
  EXPECT_EQ(result.err,
            "qv_passes : \n"
            "qv_passes :                 :    init         process        done\n"
            "qv_passes : text.pass1      : 00:00:00.00   00:00:00.00   00:00:00.00\n"
            "qv_passes : \n"
            "qv_passes : Init time       : \n"
            "qv_passes : Process time    : \n"
            "qv_passes : Done time       : \n"
            "qv_passes : Total time      : \n"
            "qv_passes : Documents       : 1\n");
}

TEST_F(Driver, ManyRefillsDeliverExactlyTheSourceDocuments) {
  // Random documents through the smallest buffer: every refill and move of
  // an unfinished document is exercised, and nothing may be lost or joined.
  std::mt19937 rng(7);
  std::vector<std::string> truth;
  std::string input;
  for (int i = 0; i < 400; i++) {
    // Lengths run from 0 to 2999, so empty documents occur and each one fits the 8192-byte buffer,
    // while the whole input is far larger than it.
    std::string doc(rng() % 3000, '\0');
    for (char& c : doc) {
      c = static_cast<char>(rng() % 256);
      // A random separator byte would split the document and make the expected list wrong.
      if (c == 0x02) c = 'x';
    }
    truth.push_back(doc);
    input += doc;
    input += '\x02';
  }
  auto result = run({"-b", "8", "-f", "c", "-d", dir.path(), "-T1", source("in", input)});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(rec.documents, truth);
}

TEST_F(Driver, BufferSizeLimits) {
  // 8191 bytes plus the separator make exactly 8192, the size that -b 8 gives, so this is the
  // longest document that fits.
  std::string ok = source("ok", std::string(8191, 'a') + "\x02");
  auto accepted = run({"-b", "8", "-f", "c", "-d", dir.path(), "-T1", ok});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  ASSERT_EQ(rec.documents.size(), 1u);
  EXPECT_EQ(rec.documents[0].size(), 8191u);

  // One byte more: the separator would be byte 8193, so a full buffer holds no terminator.
  std::string big = source("big", std::string(8192, 'a') + "\x02");
  rec = Recording{};
  auto refused = run({"-b", "8", "-f", "c", "-d", dir.path(), "-T1", big});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("qv_passes : Unable to find document terminator (i.e ^B) in the document\n"),
            std::string::npos);
  EXPECT_EQ(refused.message, "qv_passes : The document is in excess of 8192 chars long");
  EXPECT_EQ(rec.releases, 1) << "the pass must be released when the run stops";

  auto small = run({"-b", "7", "-f", "c", "-T1", ok});
  EXPECT_EQ(small.message, "qv_passes : The buffer size must exceed 1024 bytes.");
}

TEST_F(Driver, InputFilesAreOneStream) {
  // The "b" has no separator after it, so it joins the start of the next file and comes out as
  // "bc": the end of a file does not end a document.
  std::string a = source("a", "a\x02" "b");
  std::string empty = source("empty", "");
  std::string c = source("c", "c\x02");
  auto result = run({"-f", "x", "-d", dir.path(), "-T1", a, c});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(rec.documents, (std::vector<std::string>{"a", "bc"}));

  // An empty file in the list does not end the input.
  rec = Recording{};
  result = run({"-f", "x", "-d", dir.path(), "-T1", a, empty, c});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(rec.documents, (std::vector<std::string>{"a", "bc"}));
}

TEST_F(Driver, SettingsFromOptions) {
  // The input is empty because init alone records the settings. The 32 given to -m is in units of
  // 1048576 bytes, hence 33554432, and the 7 given to -s arrives as stem method 3.
  auto result = run({"-f", "c", "-d", dir.path(), "-3", "-s", "7", "-m", "32", "-c", "3", "-W",
                     "-T1", source("in", "")});
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(rec.level, 3);
  EXPECT_EQ(rec.stem, 3);
  EXPECT_EQ(rec.invf_memory, 33554432u);
  EXPECT_EQ(rec.chunk_limit, 3u);
  EXPECT_EQ(rec.weights, 1);

  // Takes a fraction attached to its option letter: 0.5 * 1048576 = 524288. No reset is needed,
  // since init overwrites the fields checked here.
  result = run({"-f", "c", "-d", dir.path(), "-m0.5", "-T1", source("in", "")});
  EXPECT_EQ(rec.invf_memory, 524288u);
  EXPECT_EQ(rec.level, 2) << "defaults come back on every run";
  EXPECT_EQ(rec.stem, 0);
}

// Several cases break more than one rule, and the message shows which check comes first. The first
// case lacks a name, has too small a buffer and selects both T1 and T2, yet the name is reported.
// An empty name counts as a missing one.
TEST_F(Driver, ValidationInOrder) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-T1", "-T2", "-b", "1"}, "qv_passes : A document collection name must be specified."},
      {{"-f", "", "-T1"}, "qv_passes : A document collection name must be specified."},
      {{"-f", "c", "-b", "7", "-I1", "-I2"}, "qv_passes : The buffer size must exceed 1024 bytes."},
      {{"-f", "c", "-I1", "-I2", "-T1", "-T2"}, "qv_passes : I1 and I2 cannot be done simultaneously."},
      {{"-f", "c", "-T1", "-T2"}, "qv_passes : T1 and T2 cannot be done simultaneously."},
      {{"-f", "c"}, "qv_passes : S, T1, T2, I1 or I2 must be specified."},
      {{"-f", "c", "-T3"}, "qv_passes : Invalid pass number"},
  };
  for (const auto& c : cases) {
    auto result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST_F(Driver, UsageOnUnknownOptionOrMissingArgument) {
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces after it convert to that type.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-x"}, {"-f"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("\nUSAGE:\n  qv_passes [-h] [-G] [-D] [-1|-2|-3] [-T1] [-T2] [-I1] [-I2] [-N1]\n"
                              "            [-N2] [-W] [-S] [-b buffer-size] [-d dictionary-directory]\n"),
              std::string::npos)
        << result.err;
  }
}

TEST_F(Driver, SpecialAloneIsAValidSelection) {
  // Calls run_command directly instead of run(), which would also replace text.pass1. No release
  // hook is given here.
  PassOverride special(PASS_SPECIAL, rec_init, rec_process, rec_done);
  auto result = run_command(qv_passes_main, {"qv_passes", "-S", "-f", "c", "-d", dir.path(), source("in", "a")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(rec.documents, (std::vector<std::string>{"a"}));
}

TEST_F(Driver, PassesRunInTableOrderOnTheSameBytes) {
  // Static, so that the lambdas can use it without a capture; a capturing lambda would not convert
  // to a plain function pointer.
  static std::vector<std::string> order;
  order.clear();
  PassOverride special(
      PASS_SPECIAL, [](const char*) { order.push_back("init special"); return 0; },
      [](const unsigned char* s, size_t n) { order.push_back("special " + std::string((const char*)s, n)); return 0; },
      [](const char*) { order.push_back("done special"); return 0; });
  PassOverride ivf(
      PASS_IVF_1, [](const char*) { order.push_back("init ivf"); return 0; },
      [](const unsigned char* s, size_t n) { order.push_back("ivf " + std::string((const char*)s, n)); return 0; },
      [](const char*) { order.push_back("done ivf"); return 0; });
  // The options name I1 before S, yet special is expected first, so the order does not come from
  // the command line.
  auto result = run_command(qv_passes_main, {"qv_passes", "-I1", "-S", "-f", "c", "-d", dir.path(), source("in", "p\x02q")});
  ASSERT_EQ(result.status, 0) << result.err;
  // A document goes through both passes before the next one is delivered, and the done calls wait
  // until the last document is processed.
  EXPECT_EQ(order, (std::vector<std::string>{"init special", "init ivf", "special p", "ivf p", "special q",
                                             "ivf q", "done special", "done ivf"}));
}

TEST_F(Driver, PassesNotBuiltCannotBeSelected) {
  // Null hooks mark the table entry as a pass that was not built.
  PassOverride missing(PASS_IVF_2, nullptr, nullptr, nullptr);
  auto result = run({"-f", "c", "-I2", source("in", "")});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "qv_passes : The pass \"ivf.pass2\" is not available in this build.");
}

TEST_F(Driver, ArgumentsArePermutedUnlessPosixlyCorrect) {
  std::string in = source("x.txt", "d");
  auto result = run({in, "-f", "c", "-d", dir.path(), "-T1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(rec.documents, (std::vector<std::string>{"d"}));

  // With this variable set, option parsing stops at the first operand. The file name comes first,
  // so -f is never read and the collection name counts as missing.
  setenv("POSIXLY_CORRECT", "1", 1);
  result = run({in, "-f", "c", "-T1"});
  // Removed before the check, because the environment is shared with the tests that follow.
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(result.message, "qv_passes : A document collection name must be specified.");
}

TEST_F(Driver, MissingSourceIsFatal) {
  std::string path = dir.file("no-such-file");
  auto result = run({"-f", "c", "-T1", path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.message, "qv_passes : Cannot open " + path + ": " + std::strerror(ENOENT));
  // Empty calls show that the source is opened before any init hook runs.
  EXPECT_TRUE(rec.calls.empty()) << "no pass may start";
}

TEST_F(Driver, FailingPassDumpsTheDocument) {
  rec.fail_at = 1;
  auto result = run({"-D", "-f", "c", "-d", dir.path(), "-T1", source("in", "one\x02tw\x01o\x02three")});
  EXPECT_EQ(result.status, 1);
  const std::string rule = "-=- * -=- * -=- * -=- * -=- * -=- * -=-\n";
  // The dump holds the rejected document alone, between two rules. Its \x01 byte is written as a
  // newline, so "tw\x01o" becomes "tw", a line break and "o", with the closing rule directly
  // after.
  EXPECT_EQ(result.err, "qv_passes : Error during processing of \"text.pass1\"\n" + rule + "tw\no" + rule);
  EXPECT_EQ(rec.releases, 1);

  // Without -D or a trace file there is no dump.
  rec = Recording{};
  rec.fail_at = 0;
  result = run({"-f", "c", "-d", dir.path(), "-T1", source("in", "one")});
  EXPECT_EQ(result.err, "qv_passes : Error during processing of \"text.pass1\"\n");
}

TEST_F(Driver, TraceFileRecordsTheCommandAndDumps) {
  rec.fail_at = 0;
  auto result = run({"-t", "10", "-f", "c", "-d", dir.path(), "-T1", source("in", "bad\x01")});
  EXPECT_EQ(result.status, 1);
  const std::string rule = "-=- * -=- * -=- * -=- * -=- * -=- * -=-\n";
  // The trace repeats the command line with a space after each argument, including the last. The
  // file takes its name from -f and lies in the -d directory.
  std::string args = "qv_passes -t 10 -f c -d " + dir.path() + " -T1 " + dir.file("in") + " ";
  EXPECT_EQ(read_file(dir.file("c.trace")),
            "\n\n\t\t-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\n\n" + args + "\n\n" + rule + "bad\n" + rule);
}

TEST_F(Driver, InitAndDoneFailuresAreFatal) {
  {
    // The braces end this override before the next block installs its own for the same pass.
    PassOverride failing(PASS_TEXT_1, [](const char*) { return -1; }, rec_process, rec_done, rec_release);
    auto result = run_command(qv_passes_main, {"qv_passes", "-f", "c", "-T1", source("in", "")});
    EXPECT_EQ(result.message, "qv_passes : Error during init of \"text.pass1\"");
    // Release is still called once when init itself has failed.
    EXPECT_EQ(rec.releases, 1);
  }
  {
    PassOverride failing(PASS_TEXT_1, rec_init, rec_process, [](const char*) { return -1; });
    // With empty input no document is processed, but done still runs and its failure still stops
    // the run.
    auto result = run_command(qv_passes_main, {"qv_passes", "-f", "c", "-T1", source("in", "")});
    EXPECT_EQ(result.message, "qv_passes : Error during done of \"text.pass1\"");
  }
}
