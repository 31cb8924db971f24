/*
 * Turns a collection argument into a name below the base path, then prints figures from the
 * collection's file headers and a table of its file sizes. One Report passes through the printing
 * steps and carries what they share. The compressed text's header has to be read before any size
 * is printed, because it supplies the input size on which the unit and the percentages depend.
 * Size lines add to a running total, which the summary lines print and the table code resets
 * between its two groups. Searching for the collection can change the base path, so it belongs
 * before the report.
 */
#include "src/query/statistics_report.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/le_io.h"
#include "lib/messages.h"
#include "src/collection/collection_files.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"
#include "src/invert/stem_dict.h"
#include "src/query/collection_index.h"
#include "src/text/compression_dict_format.h"
#include "src/text/text_format.h"

namespace qv {

namespace {

// Inputs above this many bytes are reported in megabytes.
constexpr uint64_t MB_THRESHOLD = 10000000;
// The width that labels are padded to.
constexpr int LABEL_WIDTH = 35;

// The state of one report; every run starts afresh.
struct Report {
  // Stays 0 when the compressed text cannot be opened; size lines then carry no percentage.
  uint64_t inputbytes = 0;
  // Bytes of the files printed since the last reset, not of the whole collection until the final
  // line.
  uint64_t total = 0;
  double scale = 0.0;  // 0 until the first size line
  const char* units = "";
  bool exact = false;
  const char* name = "";
  FILE* out = stdout;
};

// A dictionary that some query programs load in place of ".text.dict" and
// ".text.dict.aux"; no build of this system writes it, but a collection
// that has one is reported with it.
constexpr const char* FAST_DICT_SUFFIX = ".text.dict.fast";

// A path that stat cannot reach counts as neither kind, so callers need no separate test for
// existence. Symbolic links are followed.
bool is_kind(const char* path, mode_t kind) {
  struct stat st;
  return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Reads n header bytes just after the magic; a short file is fatal.
std::vector<unsigned char> read_header(FILE* f, size_t n, const char* path) {
  std::vector<unsigned char> bytes;
  if (!le::read_record(f, n, &bytes)) FatalError(1, "Unable to read the header of \"%s\"", path);
  return bytes;
}

// Each file is optional on its own: one that does not open just loses its lines. In the dictionary
// header's pairs, index 1 holds words and index 0 non-words.
void print_text_figures(Report& report) {
  char dict_path[NAME_BUFFER_SIZE], text_path[NAME_BUFFER_SIZE];
  make_name(report.name, TEXT_DICT_SUFFIX, dict_path);
  make_name(report.name, TEXT_SUFFIX, text_path);
  FilePtr dict(open_named_file(dict_path, "rb", MAGIC_TEXT_DICT, MAGIC_MESSAGE));
  FilePtr text(open_named_file(text_path, "rb", MAGIC_TEXT, MAGIC_MESSAGE));
  if (text) {
    std::vector<unsigned char> bytes = read_header(text.get(), COMPRESSED_TEXT_HEADER_SIZE, text_path);
    le::Reader r(bytes);
    compressed_text_header cth;
    get_compressed_text_header(r, &cth);
    // Must be set before the first size line, since choose_scale decides only once.
    report.inputbytes = cth.num_of_bytes;
    std::fprintf(report.out, "Documents                          : %10lu\n",
                static_cast<unsigned long>(cth.num_of_docs));
    std::fprintf(report.out, "Words in collection [dict]         : %10lu\n",
                static_cast<unsigned long>(cth.num_of_words));
    std::fprintf(report.out, "Longest doc in collection [dict]   : %10lu characters\n",
                static_cast<unsigned long>(cth.length_of_longest_doc));
    std::fprintf(report.out, "Maximum ratio                      : %10.2f\n", cth.ratio);
  }
  if (dict) {
    std::vector<unsigned char> bytes = read_header(dict.get(), COMPRESSION_DICT_HEADER_SIZE, dict_path);
    le::Reader r(bytes);
    compression_dict_header cdh;
    get_compression_dict_header(r, &cdh);
    std::fprintf(report.out, "Words in dict                      : %10lu\n",
                static_cast<unsigned long>(cdh.num_words[1]));
    std::fprintf(report.out, "Non-words in dict                  : %10lu\n",
                static_cast<unsigned long>(cdh.num_words[0]));
    std::fprintf(report.out, "Total chars of distinct words      : %10lu\n",
                static_cast<unsigned long>(cdh.num_word_chars[1]));
    std::fprintf(report.out, "Total chars of distinct non-words  : %10lu\n",
                static_cast<unsigned long>(cdh.num_word_chars[0]));
  }
}

void print_stem_figures(const Report& report) {
  char path[NAME_BUFFER_SIZE];
  make_name(report.name, INVF_DICT_SUFFIX, path);
  FilePtr f(open_named_file(path, "rb", MAGIC_STEM_DICT, MAGIC_MESSAGE));
  if (!f) return;
  invf_dict_header h;
  read_invf_dict_header(f.get(), path, &h);
  std::fprintf(report.out, "Words in collection [stem]         : %10ld\n",
               static_cast<long>(h.num_of_words));
  std::fprintf(report.out, "Words in stem                      : %10ld\n",
               static_cast<long>(h.dict_size));
  std::fprintf(report.out, "Indexed fragments                  : %10ld\n",
               static_cast<long>(h.num_of_docs));
  std::fprintf(report.out, "Total chars of stem words          : %10ld\n",
               static_cast<long>(h.total_bytes));
}

// A base path that was never set reads as the current directory, so paths can be joined without a
// null test.
const char* base_or_dot() {
  const char* base = get_basepath();
  return base ? base : ".";
}

// Decides once per report, so that all scaled lines and subtotals share a unit. An input of
// exactly 10000000 bytes still gets Kb; one byte more gives Mb.
void choose_scale(Report& report) {
  if (report.scale != 0.0) return;
  if (report.inputbytes > MB_THRESHOLD) {
    report.scale = 1048576;
    report.units = "Mb";
  } else {
    report.scale = 1024;
    report.units = "Kb";
  }
}

// Divides by the input size, so callers first check that it is not 0.
double percent_of_input(const Report& report, uint64_t bytes) {
  return 100.0 * static_cast<double>(bytes) / static_cast<double>(report.inputbytes);
}

// One size line; false (and nothing printed) when the file is not there.
bool print_size(Report& report, const char* ext) {
  choose_scale(report);
  std::string path = std::string(base_or_dot()) + "/" + report.name + ext;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // The label drops the directory part of the name: "alice/alice" with ".text.dict" shows as
  // "alice.text.dict", 15 characters, followed by 20 blanks to reach the column of the colon.
  const char* slash = std::strrchr(report.name, '/');
  std::string label = std::string(slash ? slash + 1 : report.name) + ext;
  int pad = LABEL_WIDTH - static_cast<int>(label.size());
  // Sizes are kept in 64 bits, so that files beyond 2 GB are not shown
  // negative.
  long size = static_cast<long>(st.st_size);
  // With an input of 20000000 bytes the unit is Mb, and a file of 5242880 bytes prints as 5.00 Mb
  // and 26.214%.
  double scaled = static_cast<double>(size) / report.scale;
  if (report.inputbytes != 0) {
    double pc = percent_of_input(report, static_cast<uint64_t>(size));
    if (report.exact)
      std::fprintf(report.out, "%s%*s: %10ld bytes   %7.3f%%\n", label.c_str(), pad, "", size, pc);
    else
      std::fprintf(report.out, "%s%*s: %8.2f %s   %7.3f%%\n", label.c_str(), pad, "", scaled,
                   report.units, pc);
  } else {
    if (report.exact)
      std::fprintf(report.out, "%s%*s: %10ld bytes\n", label.c_str(), pad, "", size);
    else
      std::fprintf(report.out, "%s%*s: %8.2f %s\n", label.c_str(), pad, "", scaled, report.units);
  }
  // Reached only for a file that exists, so a missing one adds nothing to the totals.
  report.total += static_cast<uint64_t>(size);
  return true;
}

// A subtotal or total line: always in scaled units.
void print_summary(Report& report, const char* label) {
  choose_scale(report);
  double scaled = static_cast<double>(report.total) / report.scale;
  if (report.inputbytes != 0)
    std::fprintf(report.out, "%-34s : %8.2f %s   %7.3f%%\n", label, scaled, report.units,
                percent_of_input(report, report.total));
  else
    std::fprintf(report.out, "%-34s : %8.2f %s\n", label, scaled, report.units);
}

void print_location(const Report& report) {
  // The joined path contains at least the slash added here, so rfind finds one. Base "." and name
  // "alice/alice" give "./alice".
  std::string where = std::string(base_or_dot()) + "/" + report.name;
  where.erase(where.rfind('/'));
  std::fprintf(report.out, "\nThe collection is in \"%s\"\n", where.c_str());
}

// A collection of a UTF-8 rule says which; a Latin-1 one has no rule file
// and no such line.
void print_word_rule(const Report& report, WordRule rule) {
  std::string text = word_rule_text(rule);
  // Also guards the pop_back below, which needs a non-empty string.
  if (text.empty()) return;
  text.pop_back();
  std::fprintf(report.out, "Its words follow the rule \"%s\"\n", text.c_str());
}

// The size lines of one group of the table.
void print_group_sizes(Report& report, ReportGroup group) {
  for (const CollectionFile& file : collection_files())
    if (file.report == group) print_size(report, file.suffix);
}

// The fast dictionary decides where the ordinary dictionary files are listed: under the required
// files when it is absent, under the others when it is present. Either way they are counted once.
void print_sizes(Report& report) {
  std::fprintf(report.out, "%s\n", "\n\t\tFiles required by qvquery");
  print_group_sizes(report, ReportGroup::query);
  // Both prints the line and tests for the file, so the result has to be kept for the second
  // group.
  bool fast = print_size(report, FAST_DICT_SUFFIX);
  if (!fast) print_group_sizes(report, ReportGroup::query_dictionary);
  print_summary(report, "SUB TOTAL");

  // Set aside so that the second subtotal starts from 0. With 300 bytes required and 200 not, the
  // summaries cover 300, 200 and then 500.
  uint64_t required = report.total;
  report.total = 0;
  std::fprintf(report.out, "%s\n", "\n\t\tFiles NOT required by qvquery");
  if (fast) print_group_sizes(report, ReportGroup::query_dictionary);
  print_group_sizes(report, ReportGroup::build);
  print_summary(report, "SUB TOTAL");

  report.total += required;
  std::fprintf(report.out, "%s\n", "");
  print_summary(report, "TOTAL");
}

}  // namespace

// Tries a directory of that name, then a compressed text file in the current directory, then a
// directory below the base path. If none matches, the argument comes back unchanged and the base
// path is left alone. The result is either the argument itself or the static buffer, which the
// next call overwrites.
const char* search_for_collection(const char* name) {
  static char buffer[NAME_BUFFER_SIZE];
  const char* base = base_or_dot();
  auto both = [&](const char* fmt, const char* a, const char* b) {
    int n = std::snprintf(buffer, sizeof buffer, fmt, a, b);
    // A result as long as the buffer has already lost its last character to the terminating null,
    // hence the >=.
    if (n < 0 || n >= static_cast<int>(sizeof buffer))
      FatalError(1, "File name too long: \"%s\"", name);
  };
  if (is_kind(name, S_IFDIR)) {
    both("%s/%s", name, name);
    set_basepath(".");
    return buffer;
  }
  both("%s%s", name, TEXT_SUFFIX);
  if (is_kind(buffer, S_IFREG)) {
    set_basepath(".");
    return name;
  }
  both("%s/%s", base, name);
  if (is_kind(buffer, S_IFDIR)) {
    // The base path stays out of the result because the report puts it in front again: "alice"
    // becomes "alice/alice".
    both("%s/%s", name, name);
    return buffer;
  }
  return name;
}

void write_statistics_report(FILE* out, const char* name, bool exact) {
  Report report;
  report.out = out;
  report.name = name;
  report.exact = exact;
  // A rule this library does not know ends the report before it begins.
  const WordRule rule = read_word_rule(std::string(base_or_dot()) + "/" + report.name + WORDRULE_SUFFIX);
  // Comes before print_sizes because it fills in the input size used there.
  print_text_figures(report);
  print_stem_figures(report);
  print_location(report);
  print_word_rule(report, rule);
  print_sizes(report);
}

}  // namespace qv
