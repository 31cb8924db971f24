// The document-number pass: identifiers between DOCNO tags, numbered
// lines for documents without one, the file in the current directory.
#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "src/collection/files.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;

namespace {

// Runs qv_passes with -S inside a scratch directory and reads back the .docnums file it leaves
// there. The fixture changes the process's working directory before a test and puts it back
// afterwards, so its tests cannot run side by side in one process. run() writes the input, calls
// the command and returns its result; the tests then read the file, which a later run with the
// same name replaces. The counter for documents without an identifier lives as long as the
// process, so tests compare numbers with each other instead of with fixed values.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return lines;
}

// Runs the driver with only the special pass, from inside a scratch
// directory (the pass writes to the current directory).
class Special : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  // The working directory is restored here, before the member dir is destroyed, so the scratch
  // directory is no longer the current one when that happens. The base path is cleared because a
  // test may have passed -d.
  void TearDown() override {
    std::filesystem::current_path(old_cwd);
    set_basepath(nullptr);
  }
  CommandResult run(const std::string& name, const std::string& input,
                    std::vector<std::string> extra = {}) {
    write_file(dir.file("in.src"), input);
    std::vector<std::string> args = {"qv_passes", "-S", "-f", name};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir.file("in.src"));
    return run_command(qv_passes_main, args);
  }
  // The number in a "NO DOC ID n" line, or -1.
  static int missing_id(const std::string& line) {
    const std::string lead = "NO DOC ID ";
    return line.rfind(lead, 0) == 0 ? std::stoi(line.substr(lead.size())) : -1;
  }
  TempDir dir;
  std::filesystem::path old_cwd;
};

}  // namespace

TEST_F(Special, OneLinePerDocument) {
  struct Case {
    const char* name;
    std::string document;
    std::string line;  // "?" for a NO DOC ID line
  } cases[] = {
      {"blanks around the identifier", "<DOCNO> AP-1 </DOCNO>text", "AP-1"},
      {"only a line feed", "<DOCNO>\n</DOCNO>", ""},
      {"no opening tag", "plain text", "?"},
      {"no closing tag", "<DOCNO>AP-2", "?"},
      {"a '<' that is not the tag", "<DOC><DOCNO>x</DOCNO>", "x"},
      {"tabs and carriage returns kept", "<DOCNO> \n\t r\r\n </DOCNO>", "\t r\r"},
      {"empty document", "", "?"},
      {"tag cut by the document's end", "<DOCNO", "?"},
      {"closing tag cut by the document's end", "<DOCNO>x</DOCNO", "?"},
      {"closing tag before the opening one", "</DOCNO><DOCNO>b</DOCNO>", "b"},
      {"only the first opening tag counts", "<DOCNO>a <DOCNO>b</DOCNO>c</DOCNO>", "a <DOCNO>b"},
      {"bytes around the tags ignored", "head <DOCNO>id</DOCNO> tail\n", "id"},
  };
  std::string input;
  // Each document ends with the \x02 separator, the last one too, so twelve cases must give twelve
  // lines, the empty document included.
  for (const auto& c : cases) input += c.document + '\x02';
  auto result = run("coll", input);
  ASSERT_EQ(result.status, 0) << result.err;
  auto lines = lines_of(read_file(dir.file("coll.docnums")));
  ASSERT_EQ(lines.size(), std::size(cases));

  int next = -1;
  for (size_t i = 0; i < lines.size(); i++) {
    const auto& c = cases[i];
    if (c.line != "?") {
      EXPECT_EQ(lines[i], c.line) << c.name;
      continue;
    }
    int n = missing_id(lines[i]);
    ASSERT_GT(n, 0) << c.name << ": " << lines[i];
    // The first number depends on what ran earlier in the process, so it is taken as found and the
    // others must follow it by one: if it is 4, the five "?" cases give 4 to 8 and next ends at 9.
    if (next != -1) {
      EXPECT_EQ(n, next) << c.name << ": numbered in order";
    }
    next = n + 1;
  }

  // The numbering goes on in the next run of the same process.
  ASSERT_EQ(run("coll", "none\x02" "<DOCNO>y</DOCNO>").status, 0);
  EXPECT_EQ(read_file(dir.file("coll.docnums")), "NO DOC ID " + std::to_string(next) + "\ny\n");
}

TEST_F(Special, WrittenInTheCurrentDirectoryNotUnderTheBasePath) {
  std::filesystem::create_directory(dir.file("base"));
  auto result = run("c", "<DOCNO>1</DOCNO>", {"-d", dir.file("base")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("c.docnums")), "1\n");
  EXPECT_FALSE(file_exists(dir.file("base/c.docnums")));
}

TEST_F(Special, EmptyInputGivesAnEmptyFile) {
  // No input means no documents, not one empty document.
  ASSERT_EQ(run("c", "").status, 0);
  EXPECT_TRUE(file_exists(dir.file("c.docnums")));
  EXPECT_EQ(read_file(dir.file("c.docnums")), "");
}

TEST_F(Special, FileThatCannotBeCreated) {
  // A directory already holding the output's name makes the open fail with EISDIR, whatever the
  // user's permissions on files.
  std::filesystem::create_directory(dir.file("d.docnums"));
  auto blocked = run("d", "x");
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.message, std::string("qv_passes : Error during init of \"special\": Unable to create "
                                         "\"d.docnums\".: ") + std::strerror(EISDIR));

  // The name and ".docnums" must fit in 199 characters.
  std::string longest(191, 'n');
  EXPECT_EQ(run(longest, "<DOCNO>z</DOCNO>").status, 0);
  EXPECT_EQ(read_file(dir.file(longest + ".docnums")), "z\n");
  // 192 + 8 characters make 200, one over the limit; the 191 used above give exactly 199.
  auto too_long = run(longest + "n", "x");
  EXPECT_EQ(too_long.message, "qv_passes : Error during init of \"special\"");
  EXPECT_NE(too_long.err.find("is too long"), std::string::npos) << too_long.err;
}
