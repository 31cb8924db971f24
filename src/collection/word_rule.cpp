/*
 * Holds the process-wide word rule and reads the two files that say how a collection's words are
 * cut. A rule is recognised by comparing the file's text with what word_rule_text produces, so
 * writing and parsing share one format. Bad input is fatal in both readers, but a missing rule
 * file means Latin-1.
 */
#include "src/collection/word_rule.h"

#include <cerrno>
#include <cstdio>

#include "lib/messages.h"
#include "lib/unicode.h"
#include "src/collection/files.h"

namespace qv {

namespace {
WordRule current_rule = WordRule::latin1;
}  // namespace

void setWordRule(WordRule rule) { current_rule = rule; }
WordRule getWordRule() { return current_rule; }

std::string word_rule_text(WordRule rule) {
  const char* kind = rule == WordRule::utf8_words ? "words" : rule == WordRule::utf8_labels ? "labels" : nullptr;
  if (!kind) return "";
  return std::string("utf-8 ") + kind + " " + unicode::kUnicodeVersion + "\n";
}

bool parse_word_rule(std::string_view text, WordRule* rule) {
  // The match is exact: a missing newline or another Unicode version fails.
  for (WordRule r : {WordRule::utf8_words, WordRule::utf8_labels}) {
    if (text == word_rule_text(r)) {
      *rule = r;
      return true;
    }
  }
  return false;
}

WordRule read_word_rule(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    if (errno == ENOENT) return WordRule::latin1;
    FatalSystemError(1, errno, path, "Couldn't open \"%s\"", path.c_str());
  }
  char text[64];
  const size_t n = std::fread(text, 1, sizeof text, f.get());
  WordRule rule;
  // A full buffer may hold only the start of a longer file, so 64 bytes or more are refused
  // unparsed.
  if (n == sizeof text || !parse_word_rule(std::string_view(text, n), &rule)) {
    std::string shown(text, n < 40 ? n : 40);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    // Other bytes become '?', so a binary file cannot garble the message.
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    FatalError(1, "\"%s\" names the word rule \"%s\", which this version does not know", path.c_str(),
               shown.c_str());
  }
  return rule;
}

void read_character_table(const std::string& path, unsigned char* table) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) FatalSystemError(1, errno, path, "Couldn't open \"%s\"", path.c_str());
  unsigned char extra;
  // The extra read must find nothing: 255 and 257 bytes both fail.
  if (std::fread(table, 1, CHARTAB_BYTES, f.get()) != CHARTAB_BYTES ||
      std::fread(&extra, 1, 1, f.get()) != 0)
    FatalError(1, "\"%s\" does not hold a table of %zu bytes", path.c_str(), CHARTAB_BYTES);
}

}  // namespace qv
