// Integer array files and the numeric index: parsing, writing, sorting,
// clean-up and errors.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/xmalloc.h"
#include "src/query/numeric_index.h"
#include "test_support.h"

using namespace qv;
using namespace qv_test;

namespace {

// Tests reading and writing of integer array files and the numeric index built from them. In a
// source, ';' separates values within a document and byte 0x02 separates documents. makeNumIndex
// turns this into two parallel files: the values in ascending order, and for each the number of
// its document. This struct carries one result, filled either by read_array from a file or by the
// fixture's build, which sets no arrays.
struct Read {
  bool ok = false;
  std::vector<int32_t> values;
  std::vector<int32_t> documents;
  std::string error;
};

// Copies both arrays into vectors and then releases them with Xfree, since the caller owns what
// readIntArray returns. A null result means failure, so even an empty file must give a non-null
// pointer to count as read.
Read read_array(const std::string& path) {
  Read r;
  // A nonzero start shows up a reader that forgets to set the count, as for the empty file.
  size_t num = 12345;
  int32_t* index = nullptr;
  int32_t* values = readIntArray(path.c_str(), &num, &index, &r.error);
  if (!values) return r;
  r.ok = true;
  r.values.assign(values, values + num);
  r.documents.assign(index, index + num);
  Xfree(values);
  Xfree(index);
  return r;
}

const char kSep = '\x02';

}  // namespace

// A separator ends an entry and opens no new one at the end of the file: "1;" holds one value,
// while ";;" holds two empty entries, each worth 0. Parsing stops at the first character that
// doesn't fit, so "+4xyz" is 4 and "0x10" is 0. Literals are split after \x02 because a hex escape
// would swallow following digits.
TEST(IntArrayFile, Entries) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int32_t> values;
    std::vector<int32_t> documents;
  } cases[] = {
      {"two documents", "12;7\x02" "5", {12, 7, 5}, {0, 0, 1}},
      {"empty file", "", {}, {}},
      {"value then separator", "1;", {1}, {0}},
      {"two semicolons", ";;", {0, 0}, {0, 0}},
      {"lone document separator", "\x02", {0}, {0}},
      {"line feed inside an entry", "5\n6", {5}, {0}},
      {"blanks, signs, trailing text", " \t\n-3;+4xyz;- 2\x02" "0x10", {-3, 4, 0, 0}, {0, 0, 0, 1}},
      {"empty documents count", "\x02\x02" "9\x02", {0, 0, 9}, {0, 1, 2}},
      {"32-bit limits", "2147483647;-2147483648;-0", {2147483647, -2147483648, 0}, {0, 0, 0}},
      {"leading zeros do not overflow", "000000000000000000000042", {42}, {0}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.file("in");
    write_file(path, c.bytes);
    Read r = read_array(path);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.values, c.values) << c.name;
    EXPECT_EQ(r.documents, c.documents) << c.name;
  }
}

TEST(IntArrayFile, ValuesOnlyWhenNoIndexIsAsked) {
  TempDir dir;
  write_file(dir.file("in"), "3\x02" "4");
  size_t num = 0;
  std::string error;
  int32_t* values = readIntArray(dir.file("in").c_str(), &num, nullptr, &error);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(std::vector<int32_t>(values, values + num), (std::vector<int32_t>{3, 4}));
  Xfree(values);
}

TEST(IntArrayFile, ReadErrors) {
  TempDir dir;
  std::string missing = dir.file("missing");
  EXPECT_EQ(read_array(missing).error, "Couldn't open file " + missing);
  // A directory must be refused with the same message as a missing file.
  EXPECT_EQ(read_array(dir.path()).error, "Couldn't open file " + dir.path());

  // Entries count from 1 through the whole file, not per document. The message gives the digits
  // without their sign, so -2147483649 appears as 2147483649, and a very long number is cut and
  // ends in three dots.
  struct Case {
    std::string bytes;
    std::string error;  // after "Entry "
  } cases[] = {
      {"1;2147483648", "2 of file %s holds 2147483648, which is outside the signed 32-bit range"},
      {"-2147483649", "1 of file %s holds 2147483649, which is outside the signed 32-bit range"},
      {"1\x02" "2\x02" "4294967297", "3 of file %s holds 4294967297, which is outside the signed 32-bit range"},
      {std::string(40, '9'), "1 of file %s holds 999999999999999999999999..., which is outside the signed 32-bit range"},
  };
  for (const auto& c : cases) {
    std::string path = dir.file("big");
    write_file(path, c.bytes);
    std::string expected = "Entry " + c.error;
    expected.replace(expected.find("%s"), 2, path);
    Read r = read_array(path);
    EXPECT_FALSE(r.ok) << c.bytes;
    EXPECT_EQ(r.error, expected);
  }
}

TEST(IntArrayFile, WriteFormatAndReadingBack) {
  TempDir dir;
  std::string path = dir.file("out");
  // The minimum is written as a subtraction because 2147483648 doesn't fit a 32-bit int literal.
  std::vector<int32_t> values = {5, -3, 0, 2147483647, -2147483647 - 1};
  std::string error;
  ASSERT_EQ(writeIntArray(path.c_str(), values.data(), values.size(), &error), 1) << error;
  // Each value is followed by 0x02, the last one too, so reading the file back puts each value in
  // a document of its own.
  EXPECT_EQ(read_file(path), "5\x02-3\x02" "0\x02" "2147483647\x02-2147483648\x02");
  Read r = read_array(path);
  EXPECT_EQ(r.values, values);
  EXPECT_EQ(r.documents, (std::vector<int32_t>{0, 1, 2, 3, 4})) << "one document per value";

  // With a count of zero the values pointer may be null, and the earlier contents must be gone.
  ASSERT_EQ(writeIntArray(path.c_str(), nullptr, 0, &error), 1);
  EXPECT_EQ(read_file(path), "");

  std::string bad = dir.file("no/such/dir");
  EXPECT_EQ(writeIntArray(bad.c_str(), values.data(), values.size(), &error), 0);
  EXPECT_EQ(error, "Couldn't write file " + bad);
}

TEST(IntArrayFile, LongWritesSpanManyBlocks) {
  TempDir dir;
  // The fixed seed repeats the same values on each run; as text they take about a megabyte.
  std::mt19937 rng(11);
  std::vector<int32_t> values(100000);
  for (int32_t& v : values) v = static_cast<int32_t>(rng());
  std::string path = dir.file("out");
  std::string error;
  ASSERT_EQ(writeIntArray(path.c_str(), values.data(), values.size(), &error), 1);
  EXPECT_EQ(read_array(path).values, values);
}

// All line feeds at the end are dropped, while one inside the text stays.
TEST(IntArrayFile, SetErrorKeepsLongTextAndDropsFinalLineFeeds) {
  EXPECT_EQ(setError("Couldn't open file %s\n\n", "x"), "Couldn't open file x");
  EXPECT_EQ(setError("a\nb"), "a\nb");
  std::string path(3000, 'p');
  EXPECT_EQ(setError("Couldn't open file %s", path.c_str()), "Couldn't open file " + path);
}

// Each test gets a fresh fixture and so an empty directory. After a failed build, numidx and
// numidx2 still hold what the previous successful one left, so check ok before using them.
class NumIndex : public testing::Test {
 protected:
  // Builds index "n" from `bytes`; the two output files, or the error.
  Read build(const std::string& bytes) {
    write_file(dir.file("src"), bytes);
    Read r;
    r.ok = makeNumIndex(dir.file("src").c_str(), dir.path().c_str(), "n", &r.error);
    if (r.ok) {
      numidx = read_file(dir.file("n.numidx"));
      numidx2 = read_file(dir.file("n.numidx2"));
    }
    return r;
  }
  TempDir dir;
  std::string numidx, numidx2;
};

TEST_F(NumIndex, Examples) {
  struct Case {
    const char* name;
    std::string source, values, documents;
  } cases[] = {
      {"two documents", "12;7\x02" "5", "5\x02" "7\x02" "12\x02", "2\x02" "1\x02" "1\x02"},
      {"empty source", "", "", ""},
      {"negatives first", "5;-3", "-3\x02" "5\x02", "1\x02" "1\x02"},
      {"lone separator", "\x02", "0\x02", "1\x02"},
  };
  // Documents count from 1 here, but from 0 in readIntArray: "12;7" and then "5" sorts to 5, 7, 12
  // with documents 2, 1, 1. The cases share one directory, so each build must also replace the
  // index before it.
  for (const auto& c : cases) {
    Read r = build(c.source);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(numidx, c.values) << c.name;
    EXPECT_EQ(numidx2, c.documents) << c.name;
  }
}

TEST_F(NumIndex, SortsRandomValuesAndKeepsEachWithItsDocument) {
  std::mt19937 rng(3);
  std::vector<std::pair<int32_t, int32_t>> truth;  // (value, document from 1)
  std::string source;
  for (int doc = 1; doc <= 3000; doc++) {
    int values = static_cast<int>(rng() % 4);  // empty documents too
    for (int k = 0; k < values; k++) {
      int32_t v = static_cast<int32_t>(rng() % 2001) - 1000;  // many equal values
      // Must mirror the source text exactly, one pair for each entry the parser will see.
      truth.emplace_back(v, doc);
      if (k) source += ';';
      source += std::to_string(v);
    }
    if (values == 0) truth.emplace_back(0, doc);  // an empty entry is worth 0
    source += kSep;
  }
  ASSERT_TRUE(build(source).ok);
  Read values = read_array(dir.file("n.numidx"));
  // The document numbers are the values of this second file, so they are read from its values
  // array too.
  Read documents = read_array(dir.file("n.numidx2"));
  ASSERT_EQ(values.values.size(), truth.size());
  ASSERT_EQ(documents.values.size(), truth.size());
  // Has to come before the sort below, which would hide a wrong order.
  EXPECT_TRUE(std::is_sorted(values.values.begin(), values.values.end()));
  std::vector<std::pair<int32_t, int32_t>> got;
  for (size_t i = 0; i < truth.size(); i++) got.emplace_back(values.values[i], documents.values[i]);
  // Equal values may come with their documents in any order, so both lists are sorted as pairs
  // before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(truth.begin(), truth.end());
  EXPECT_EQ(got, truth);
}

TEST_F(NumIndex, ReplacesTheCollectionOfThatNameOnlyOnceBuilt) {
  const char* suffixes[] = {"invf", "invf.dict", "invf.idx", "text.idx", "trace", "invf.chunk",
                            "invf.dict.blocked", "text", "text.idx.wgt", "weight",
                            "invf.chunk.trans", "invf.dict.hash", "text.dict", "text.stats",
                            "weight.approx", "numidx", "numidx2"};
  for (const char* suffix : suffixes) write_file(dir.file(std::string("n.") + suffix), "old");
  write_file(dir.file("n.chartab"), "kept");
  write_file(dir.file("m.text"), "kept");

  // A source that cannot be read leaves the old collection as it was.
  std::string missing = dir.file("missing");
  std::string error;
  EXPECT_FALSE(makeNumIndex(missing.c_str(), dir.path().c_str(), "n", &error));
  EXPECT_EQ(error, "Couldn't open file " + missing);
  for (const char* suffix : suffixes) EXPECT_EQ(read_file(dir.file(std::string("n.") + suffix)), "old") << suffix;

  // A numeric index that is built replaces every file of the name, and
  // only those: no other name's file, no staging area is left.
  write_file(dir.file("src"), "3;1\x02" "2");
  ASSERT_TRUE(makeNumIndex(dir.file("src").c_str(), dir.path().c_str(), "n", &error)) << error;
  for (const char* suffix : suffixes) {
    const std::string s = suffix;
    // The two index files exist again with new contents; the other suffixes must be gone.
    EXPECT_EQ(file_exists(dir.file("n." + s)), s == "numidx" || s == "numidx2") << suffix;
  }
  // Not among the suffixes above, yet it goes as well because it belongs to the name "n".
  EXPECT_FALSE(file_exists(dir.file("n.chartab")));
  EXPECT_EQ(read_file(dir.file("m.text")), "kept");
  EXPECT_EQ(read_file(dir.file("n.numidx")), "1\x02" "2\x02" "3\x02");
  // The total also catches leftover files whose names the test doesn't know.
  EXPECT_EQ(files_of(dir.path()).size(), 4u) << "n.numidx, n.numidx2, m.text, src";
}

TEST_F(NumIndex, OutputErrors) {
  write_file(dir.file("src"), "1");
  std::string nodir = dir.file("absent");
  std::string error;
  EXPECT_FALSE(makeNumIndex(dir.file("src").c_str(), nodir.c_str(), "n", &error));
  // The error names the final output path, even though the source itself is readable.
  EXPECT_EQ(error, "Couldn't write file " + nodir + "/n.numidx");

  write_file(dir.file("big"), "1;99999999999");
  EXPECT_FALSE(makeNumIndex(dir.file("big").c_str(), dir.path().c_str(), "n", &error));
  // A result of 0 from rfind means that the text starts with this prefix. The valid first entry
  // must not lead to a partial index.
  EXPECT_EQ(error.rfind("Entry 2 of file ", 0), 0u) << error;
  EXPECT_FALSE(file_exists(dir.file("n.numidx")));
}
