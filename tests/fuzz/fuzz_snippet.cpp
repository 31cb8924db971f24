// Snippets of arbitrary documents for arbitrary queries, in a Latin-1 and a
// UTF-8 collection of the base source. The input: a byte choosing the
// collection (low bit) and the width (the rest), then the query, a NUL, and
// the document. The window must lie in the document, hold its marked words
// in order, span at most the width in characters, and never start or end
// inside a word or a UTF-8 character.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "src/query/query_terms.h"
#include "src/query/snippet.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::unique_ptr<qv::CollectionIndex> open_built(qv::WordRule rule) {
  const std::string dir = qv_fuzz::scratch_dir("snippet");
  qv::setVerbosity(0);
  qv::setAllowedCharacters(qv::allowedchars_alphanumeric);
  qv::setWordRule(rule);
  try {
    qv::makeindex(qv_fuzz::base_source().c_str(), dir.c_str(), qv_fuzz::kName, 3);
  } catch (const qv::FatalExit& e) {
    std::fprintf(stderr, "fuzz set-up: the base build failed: %s\n", e.message.c_str());
    std::abort();
  }
  qv::setWordRule(qv::WordRule::latin1);
  return std::make_unique<qv::CollectionIndex>(dir, qv_fuzz::kName);
}

// The characters of doc[begin, end) as the snippet counts them.
size_t characters(std::string_view doc, size_t begin, size_t end, bool utf8) {
  if (!utf8) return end - begin;
  const auto* p = reinterpret_cast<const unsigned char*>(doc.data()) + begin;
  const auto* stop = reinterpret_cast<const unsigned char*>(doc.data()) + end;
  size_t n = 0;
  for (; p < stop; n++) p += qv::unicode::decode_utf8(p, stop).len;
  if (p != stop) std::abort();  // the end cuts a character
  return n;
}

// Whether byte offset `at` of the document lies strictly inside a word.
bool inside_word(const qv::CollectionIndex& index, std::string_view doc, size_t at) {
  bool inside = false;
  const auto* base = reinterpret_cast<const unsigned char*>(doc.data());
  qv::with_word_rule(index.word_rule(), index.chartab(), [&](const auto& rule) {
    rule.for_each_word(base, doc.size(), [&](const unsigned char* text, unsigned n, const unsigned char*) {
      const auto begin = static_cast<size_t>(text - base);
      if (begin < at && at < begin + n) inside = true;
    });
  });
  return inside;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<qv::CollectionIndex> latin1 = open_built(qv::WordRule::latin1);
  static const std::unique_ptr<qv::CollectionIndex> utf8 = open_built(qv::WordRule::utf8_words);
  if (size < 1) return 0;
  const bool is_utf8 = data[0] & 1;
  const size_t width = (data[0] >> 1) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = input.find('\0');
  const std::string_view query = nul == std::string_view::npos ? input : input.substr(0, nul);
  const std::string_view doc = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  const qv::CollectionIndex& index = is_utf8 ? *utf8 : *latin1;
  qv::SnippetWindow window;
  try {
    qv::find_snippet(index, doc, query, width, &window);
  } catch (const qv::QueryError&) {
    return 0;  // a prefix the collection cannot read
  }
  const qv::SnippetRange shown = window.shown;
  if (shown.begin > shown.end || shown.end > doc.size()) std::abort();
  if (characters(doc, 0, shown.begin, is_utf8) > doc.size()) std::abort();  // the start cuts no character
  if (characters(doc, shown.begin, shown.end, is_utf8) > width) std::abort();
  if (inside_word(index, doc, shown.begin) || inside_word(index, doc, shown.end)) std::abort();
  size_t at = shown.begin;
  for (const qv::SnippetRange& word : window.marked) {
    if (word.begin < at || word.begin >= word.end || word.end > shown.end) std::abort();
    at = word.end;
  }
  return 0;
}
