#include "src/collection/word_rule.h"

#include "lib/unicode.h"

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
  for (WordRule r : {WordRule::utf8_words, WordRule::utf8_labels}) {
    if (text == word_rule_text(r)) {
      *rule = r;
      return true;
    }
  }
  return false;
}

}  // namespace qv
