// The collection statistics report (qvstat): the exact report of -E over a
// small collection of known sizes, scaled units, the moved dictionary
// files, long labels, missing files, finding the collection and a second
// report in the same process.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/le_io.h"
#include "src/collection/files.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;
namespace fs = std::filesystem;

namespace {

// Writes collection files with known header figures and sizes, runs qvstat_main on them in this
// process and compares what it prints with reports worked out by hand. The builders lay out each
// header field by field, 64-bit values with the low byte first, and padded() then brings the file
// to its wanted size. The Qvstat fixture owns the directory and handles the message prefix and
// base path, which would otherwise carry over between tests. Header figures, file sizes and
// expected lines must agree, so changing a builder means recomputing several reports.
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; i++) s += static_cast<char>(v >> (8 * i));
}
void putd(std::string& s, double v) {
  unsigned char b[8];
  le::put_f64(b, v);
  s.append(reinterpret_cast<const char*>(b), 8);
}
std::string padded(std::string s, size_t size) {
  // Cuts as well as pads: a size below the header's length gives the damaged files of the last
  // test.
  s.resize(size, '\0');
  return s;
}

// ".text": 3 documents, 17 words, the longest 999 bytes, ratio 2.5.
std::string text_file(uint64_t input_bytes, size_t size) {
  std::string s;
  put32(s, MAGIC_TEXT);
  for (uint32_t v : {3u, 17u, 999u, 0u}) put32(s, v);
  putd(s, 2.5);
  // The size of the source text, not of this file. It is the base of the percentages: 2048 bytes
  // of 10240 give 20.000%.
  put64(s, input_bytes);
  return padded(s, size);
}

// ".text.dict": 11 words of 55 bytes and 7 non-words of 9.
std::string text_dict_file(size_t size) {
  std::string s;
  put32(s, MAGIC_TEXT_DICT);
  put32(s, 2);
  put32(s, 0);
  for (int i = 0; i < 15; i++) put32(s, 0);
  // In each pair the non-words come first: 7 and 11 are the counts, 9 and 55 the characters.
  for (uint32_t v : {7u, 11u, 9u, 55u, 0u}) put32(s, v);
  return padded(s, size);
}

// ".invf.dict": 5 stems of 30 bytes, 3 documents, 17 words.
std::string stem_dict_file(size_t size) {
  std::string s;
  put32(s, MAGIC_STEM_DICT);
  // Of these the expected report shows 5 stems, 30 characters, 3 fragments and 17 words. The 25
  // and 900 appear nowhere in it.
  for (uint32_t v : {4u, 5u, 30u, 25u, 900u, 3u, 3u, 17u, 0u}) put32(s, v);
  return padded(s, size);
}

// A label padded to 35 characters, then the rest of its line.
std::string line(const std::string& label, const std::string& rest) {
  // The test on the size is needed because 35 - label.size() is unsigned and would wrap to a huge
  // count for a longer label.
  std::string pad = label.size() < 35 ? std::string(35 - label.size(), ' ') : "";
  return label + pad + rest + "\n";
}

// The first eight lines disappear when ".text" and ".text.dict" are missing, and the last four,
// from "[stem]" on, remain. WithoutTextNoPercentages cuts the string there, so the order matters.
const char* const kFigures =
    "Documents                          :          3\n"
    "Words in collection [dict]         :         17\n"
    "Longest doc in collection [dict]   :        999 characters\n"
    "Maximum ratio                      :       2.50\n"
    "Words in dict                      :         11\n"
    "Non-words in dict                  :          7\n"
    "Total chars of distinct words      :         55\n"
    "Total chars of distinct non-words  :          9\n"
    "Words in collection [stem]         :         17\n"
    "Words in stem                      :          5\n"
    "Indexed fragments                  :          3\n"
    "Total chars of stem words          :         30\n";

struct Report {
  CommandResult result;
  std::string out;
};

Report run_qvstat(std::vector<std::string> args) {
  // The command expects its own name as the first argument, as in argv.
  args.insert(args.begin(), "qvstat");
  testing::internal::CaptureStdout();
  Report r;
  r.result = run_command(qvstat_main, args);
  // Pushes out what stdio still buffers, so that the whole report is in the capture before it
  // ends.
  std::fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

class Qvstat : public testing::Test {
 protected:
  // A prefix that is not qvstat's own lets a test see which one an error message carries.
  void SetUp() override { msg_prefix = "earlier_command"; }
  // Both settings outlast a run of the command, so they are put back for whatever test comes next
  // in this process.
  void TearDown() override {
    set_basepath(nullptr);
    msg_prefix = "";
  }

  // An input of 10240 bytes; files of round sizes, some left out.
  void write_collection(const std::string& name, uint64_t input = 10240) {
    write_file(dir.file(name + ".text"), text_file(input, 2048));
    write_file(dir.file(name + ".invf"), std::string(1024, 'i'));
    write_file(dir.file(name + ".text.idx.wgt"), std::string(512, 'w'));
    write_file(dir.file(name + ".weight.approx"), std::string(256, 'a'));
    write_file(dir.file(name + ".text.dict"), text_dict_file(1000));
    write_file(dir.file(name + ".invf.dict"), stem_dict_file(100));
    write_file(dir.file(name + ".invf.idx"), std::string(8, 'x'));
    // Twice the default input, so a share above 100% is covered: 200.000%.
    write_file(dir.file(name + ".text.stats"), std::string(20480, 's'));
  }

  TempDir dir;
};

}  // namespace

TEST_F(Qvstat, ExactReportOfASmallCollection) {
  write_collection("c");
  Report r = run_qvstat({"-d", dir.path(), "-f", "c", "-E"});
  ASSERT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.result.err, "");
  // The required files add up to 4840 bytes: 4840 / 1024 gives 4.73 Kb and 4840 / 10240 gives
  // 47.266%. The others add up to 20588 and the total is 25428 bytes. Totals are scaled even under
  // -E, which affects only the lines of single files.
  std::string want = std::string(kFigures) + "\nThe collection is in \"" + dir.path() + "\"\n" +
                     "\n\t\tFiles required by qvquery\n" +
                     line("c.text", ":       2048 bytes    20.000%") +
                     line("c.invf", ":       1024 bytes    10.000%") +
                     line("c.text.idx.wgt", ":        512 bytes     5.000%") +
                     line("c.weight.approx", ":        256 bytes     2.500%") +
                     line("c.text.dict", ":       1000 bytes     9.766%") +
                     "SUB TOTAL                          :     4.73 Kb    47.266%\n"
                     "\n\t\tFiles NOT required by qvquery\n" +
                     line("c.invf.dict", ":        100 bytes     0.977%") +
                     line("c.invf.idx", ":          8 bytes     0.078%") +
                     line("c.text.stats", ":      20480 bytes   200.000%") +
                     "SUB TOTAL                          :    20.11 Kb   201.055%\n"
                     "\n"
                     "TOTAL                              :    24.83 Kb   248.320%\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(Qvstat, ScaledUnitsAndMovedDictionaryFiles) {
  struct Case {
    const char* name;
    uint64_t input;
    bool fast;
    std::vector<std::string> lines;  // in order, each somewhere in the report
  } cases[] = {
      {"Kb", 10240, false,
       {line("c.text", ":     2.00 Kb    20.000%"), "\n\t\tFiles NOT required by qvquery\n",
        "SUB TOTAL                          :    20.11 Kb   201.055%\n"}},
      {"Mb above 10,000,000 bytes", 10000001, false,
       {line("c.text", ":     0.00 Mb     0.020%"),
        "TOTAL                              :     0.02 Mb     0.254%\n"}},
      {"exactly 10,000,000 bytes is Kb", 10000000, false, {line("c.invf", ":     1.00 Kb     0.010%")}},
      {"fast dictionary", 10240, true,
       {line("c.text.dict.fast", ":     0.01 Kb     0.068%"), "SUB TOTAL                          :     3.76 Kb    37.568%\n",
        "\n\t\tFiles NOT required by qvquery\n", line("c.text.dict", ":     0.98 Kb     9.766%"),
        line("c.invf.dict", ":     0.10 Kb     0.977%")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // write_collection does not touch this file, so one left by a fast case would change the
    // report of a case after it.
    fs::remove(dir.file("c.text.dict.fast"));
    write_collection("c", c.input);
    if (c.fast) write_file(dir.file("c.text.dict.fast"), std::string(7, 'f'));
    Report r = run_qvstat({"-d", dir.path(), "-f", "c"});
    ASSERT_EQ(r.result.status, 0);
    size_t at = 0;
    for (const std::string& l : c.lines) {
      size_t found = r.out.find(l, at);
      EXPECT_NE(found, std::string::npos) << l << "in\n" << r.out;
      // Moving past each match makes the next search start behind it, which checks the order.
      // After a miss the position stays, so one missing line does not fail those that follow.
      if (found != std::string::npos) at = found + l.size();
    }
  }
}

// The input size is read from ".text", so without that file there is no base for percentages and
// the column is left out. The missing files also drop out of the sums: 1024 + 512 + 256 = 1792
// bytes, or 1.75 Kb. The run still ends with status 0.
TEST_F(Qvstat, WithoutTextNoPercentages) {
  write_collection("c");
  fs::remove(dir.file("c.text"));
  fs::remove(dir.file("c.text.dict"));
  Report r = run_qvstat({"-d", dir.path(), "-f", "c", "-E"});
  ASSERT_EQ(r.result.status, 0);
  // The open failures speak with the prefix of whatever ran before.
  const std::string reason = std::string(": ") + std::strerror(ENOENT) + "\n";
  // The order of the two messages is part of the check: the dictionary is tried before the text.
  EXPECT_EQ(r.result.err, "earlier_command : Unable to open \"" + dir.file("c.text.dict") + "\"" + reason +
                              "earlier_command : Unable to open \"" + dir.file("c.text") + "\"" + reason);
  std::string want = std::string(kFigures).substr(std::string(kFigures).find("Words in collection [stem]")) +
                     "\nThe collection is in \"" + dir.path() + "\"\n" +
                     "\n\t\tFiles required by qvquery\n" + line("c.invf", ":       1024 bytes") +
                     line("c.text.idx.wgt", ":        512 bytes") +
                     line("c.weight.approx", ":        256 bytes") +
                     "SUB TOTAL                          :     1.75 Kb\n"
                     "\n\t\tFiles NOT required by qvquery\n" +
                     line("c.invf.dict", ":        100 bytes") + line("c.invf.idx", ":          8 bytes") +
                     line("c.text.stats", ":      20480 bytes") +
                     "SUB TOTAL                          :    20.11 Kb\n"
                     "\n"
                     "TOTAL                              :    21.86 Kb\n";
  EXPECT_EQ(r.out, want);
}

// The first run uses an input of 20,000,000 bytes to bring in Mb, and the runs after it must not
// inherit that unit.
TEST_F(Qvstat, LongLabelsAndASecondReport) {
  std::string longname(40, 'n');
  write_collection(longname, 20000000);
  write_collection("c");
  Report first = run_qvstat({"-d", dir.path(), "-f", longname, "-E"});
  ASSERT_EQ(first.result.status, 0);
  // 45 characters of label: the negative pad gives 10 blanks after it.
  EXPECT_NE(first.out.find(longname + ".invf" + std::string(10, ' ') + ":       1024 bytes     0.005%\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find(" Mb "), std::string::npos);
  Report second = run_qvstat({"-d", dir.path(), "-f", "c", "-E"});
  Report alone = run_qvstat({"-d", dir.path(), "-f", "c", "-E"});
  // Two runs with the same arguments must print the same, whether or not the long-named collection
  // was reported just before.
  EXPECT_EQ(second.out, alone.out);
  EXPECT_EQ(second.out.find(" Mb "), std::string::npos);
}

TEST_F(Qvstat, FindingTheCollection) {
  fs::create_directories(dir.file("sub"));
  fs::create_directories(dir.file("base/inner"));
  write_file(dir.file("sub/sub.text"), text_file(10240, 100));
  write_file(dir.file("sub/other.text"), text_file(10240, 100));
  write_file(dir.file("base/inner/inner.text"), text_file(10240, 100));
  // The current directory belongs to the whole process. The loop below uses only EXPECT checks,
  // which do not return early, so the restoring call after it is reached even when a case fails.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string location;  // of "The collection is in"
    bool found;            // whether the ".text" header was read
  } cases[] = {
      {{"-d", "/nowhere", "sub"}, "./sub", true},             // a directory of its own name
      {{"-d", "/nowhere", "sub/other"}, "./sub", true},       // a ".text" below the current directory
      {{"-d", dir.file("base"), "inner"}, dir.file("base/inner"), true},  // a directory below the base
      {{"-d", dir.file("base"), "missing"}, dir.file("base"), false},
  };
  // Names are given here without -f. In the first two cases the -d directory does not help and the
  // collection is found from the current directory; in the last nothing is found, yet the report
  // names the base directory and the status is 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Report r = run_qvstat(c.args);
    EXPECT_EQ(r.result.status, 0);
    EXPECT_NE(r.out.find("\nThe collection is in \"" + c.location + "\"\n"), std::string::npos) << r.out;
    // With two blanks after it, "Documents" matches the figure line, which is printed only if the
    // ".text" header was read.
    EXPECT_EQ(r.out.find("Documents  ") != std::string::npos, c.found) << r.out;
  }
  fs::current_path(cwd);
}

TEST_F(Qvstat, UsageAndDamagedHeaders) {
  // Both options get the same answer: the usage line and status 1.
  for (const char* option : {"-h", "-q"}) {
    Report r = run_qvstat({option});
    EXPECT_EQ(r.result.status, 1);
    EXPECT_EQ(r.result.err, "usage: qvstat [-f input_file][-d data directory] [-h]\n");
  }
  // Each size ends inside the header: 20 of 36 bytes for ".text", 50 of 92 for ".text.dict" and 30
  // of 40 for ".invf.dict". Unlike a missing file, a short one ends the run with status 1.
  struct Case {
    const char* suffix;
    std::string bytes;
  } cases[] = {
      {".text", text_file(10240, 20)},
      {".text.dict", text_dict_file(50)},
      {".invf.dict", stem_dict_file(30)},
  };
  for (const auto& c : cases) {
    // Writes all files afresh, so that the one damaged in the case before is whole again and just
    // one is short.
    write_collection("c");
    write_file(dir.file(std::string("c") + c.suffix), c.bytes);
    Report r = run_qvstat({"-d", dir.path(), "-f", "c"});
    EXPECT_EQ(r.result.status, 1) << c.suffix;
    // The closing quote belongs to the search: without it "c.text" would also match a message
    // about "c.text.dict".
    EXPECT_NE(r.result.message.find(dir.file(std::string("c") + c.suffix) + "\""), std::string::npos)
        << r.result.message;
  }
}
