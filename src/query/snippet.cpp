#include "src/query/snippet.h"

#include <cstdint>
#include <cstring>

#include "src/collection/stemmer.h"
#include "src/collection/word_rule.h"
#include "src/query/prefix_keys.h"
#include "src/query/query_terms.h"

namespace qv {

namespace {

// The keys of a query: distinct stems (str255s) first, then distinct folded
// prefixes (bytes); a key's number is its place in that order. A phrase of
// two words or more is also kept as the numbers of its words' stems, so
// that an occurrence of it is marked as one.
struct QueryKeys {
  std::vector<std::string> stems;
  std::vector<std::string> prefixes;
  std::vector<std::vector<int32_t>> phrases;

  QueryKeys(const CollectionIndex& index, std::string_view query) {
    std::vector<std::string> found;
    for (const QueryTerm& term : parse_query_terms(query)) {
      if (term.kind == QueryTermKind::prefix) {
        add(&prefixes, folded_prefix(index, term.text));
        continue;
      }
      found.clear();
      index.stems_of(term.text, &found);
      std::vector<int32_t> phrase;
      for (std::string& stem : found) phrase.push_back(add(&stems, std::move(stem)));
      if (term.kind == QueryTermKind::phrase && phrase.size() >= 2) phrases.push_back(std::move(phrase));
    }
  }
  size_t count() const { return stems.size() + prefixes.size(); }

 private:
  // The key's place in `keys`, added there unless it is already.
  static int32_t add(std::vector<std::string>* keys, std::string key) {
    for (size_t k = 0; k < keys->size(); k++)
      if ((*keys)[k] == key) return static_cast<int32_t>(k);
    keys->push_back(std::move(key));
    return static_cast<int32_t>(keys->size() - 1);
  }
};

// A word of the document: its bytes and characters, as [begin, end)
// offsets, and the key it matches (-1: none).
struct DocumentWord {
  uint32_t byte_begin, byte_end;
  uint32_t char_begin, char_end;
  int32_t key;
};

bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The characters of the `n` bytes at p: every well-formed UTF-8 sequence is
// one, every other byte one of its own, as the word rules count them.
size_t utf8_characters(const unsigned char* p, size_t n) {
  const unsigned char* end = p + n;
  size_t count = 0;
  while (p < end) {
    p += *p < 0x80 ? 1 : unicode::decode_utf8(p, end).len;
    count++;
  }
  return count;
}

// The words of `doc`, with the key each matches, into `words`; the
// number of characters of the whole document into `total_chars`.
template <typename Rule>
void find_words(const Rule& rule, const QueryKeys& keys, int method, bool utf8, const unsigned char* doc,
                size_t len, std::vector<DocumentWord>* words, size_t* total_chars) {
  const int fold_method = method & ~STEM_SUFFIX_STRIP;
  unsigned char key[STEM_BUFFER_SIZE];
  size_t chars = 0;
  const unsigned char* counted = doc;  // the characters before it are in `chars`
  rule.for_each_word(doc, len, [&](const unsigned char* text, unsigned n, const unsigned char*) {
    size_t word_chars = n;
    if (utf8) {
      chars += utf8_characters(counted, static_cast<size_t>(text - counted));
      // A word is well-formed UTF-8: a character for each byte that does
      // not continue one.
      word_chars = 0;
      for (unsigned i = 0; i < n; i++) word_chars += (text[i] & 0xC0) != 0x80;
    } else {
      chars = static_cast<size_t>(text - doc);
    }
    int32_t found = -1;
    if (!keys.stems.empty() && rule.key(text, n, method, key)) {
      for (size_t k = 0; k < keys.stems.size(); k++) {
        const std::string& s = keys.stems[k];
        if (s.size() == str255_size(key) && std::memcmp(s.data(), key, s.size()) == 0) {
          found = static_cast<int32_t>(k);
          break;
        }
      }
    }
    if (found < 0 && !keys.prefixes.empty() && rule.key(text, n, fold_method, key)) {
      for (size_t k = 0; k < keys.prefixes.size(); k++) {
        const std::string& p = keys.prefixes[k];
        if (p.size() <= key[0] && std::memcmp(p.data(), key + 1, p.size()) == 0) {
          found = static_cast<int32_t>(keys.stems.size() + k);
          break;
        }
      }
    }
    const auto begin = static_cast<uint32_t>(text - doc);
    words->push_back({begin, begin + n, static_cast<uint32_t>(chars), static_cast<uint32_t>(chars + word_chars),
                      found});
    chars += word_chars;
    counted = text + n;
  });
  *total_chars = utf8 ? chars + utf8_characters(counted, static_cast<size_t>(doc + len - counted)) : len;
}

// The best run of matched words: [first, last] as indices into `matched`;
// false when no matched word fits `width` on its own.
bool best_run(const std::vector<DocumentWord>& words, const std::vector<uint32_t>& matched, size_t keys,
              size_t width, size_t* first, size_t* last) {
  std::vector<uint32_t> occurrences(keys, 0);
  size_t distinct = 0, best_distinct = 0, best_count = 0;
  const size_t m = matched.size();
  size_t j = 0;  // the run from i is [i, j)
  for (size_t i = 0; i < m; i++) {
    if (j < i) j = i;
    const uint32_t start = words[matched[i]].char_begin;
    while (j < m && words[matched[j]].char_end - start <= width) {
      if (occurrences[static_cast<size_t>(words[matched[j]].key)]++ == 0) distinct++;
      j++;
    }
    if (j == i) continue;  // word i alone is wider than `width`
    if (distinct > best_distinct || (distinct == best_distinct && j - i > best_count)) {
      best_distinct = distinct;
      best_count = j - i;
      *first = i;
      *last = j - 1;
    }
    if (--occurrences[static_cast<size_t>(words[matched[i]].key)] == 0) distinct--;
  }
  return best_count > 0;
}

// The byte offset of character `target` in the non-word text from byte
// `from` (character `from_char`) to byte `to`, or `to` if it lies beyond.
size_t gap_offset(const unsigned char* doc, bool utf8, size_t from, size_t from_char, size_t to, size_t target) {
  if (!utf8) return from + (target - from_char) < to ? from + (target - from_char) : to;
  const unsigned char* p = doc + from;
  const unsigned char* end = doc + to;
  for (size_t c = from_char; c < target && p < end; c++) p += *p < 0x80 ? 1 : unicode::decode_utf8(p, end).len;
  return static_cast<size_t>(p - doc);
}

// How many matched words from matched[i] on, within matched[..last], make
// the longest occurrence of one of the query's phrases: consecutive words
// of the document with the phrase's keys in order; 1 where none starts.
size_t phrase_length(const std::vector<DocumentWord>& words, const std::vector<uint32_t>& matched,
                     const QueryKeys& keys, size_t i, size_t last) {
  size_t longest = 1;
  for (const std::vector<int32_t>& phrase : keys.phrases) {
    const size_t n = phrase.size();
    if (n <= longest || i + n - 1 > last) continue;
    size_t t = 0;
    while (t < n && matched[i + t] == matched[i] + t && words[matched[i + t]].key == phrase[t]) t++;
    if (t == n) longest = n;
  }
  return longest;
}

}  // namespace

void find_snippet(const CollectionIndex& index, std::string_view document, std::string_view query,
                  size_t width, SnippetWindow* window) {
  window->shown = {0, 0};
  window->marked.clear();
  const QueryKeys keys(index, query);
  const auto* doc = reinterpret_cast<const unsigned char*>(document.data());
  const size_t len = document.size() < UINT32_MAX ? document.size() : UINT32_MAX;
  const bool utf8 = index.word_rule() != WordRule::latin1;

  // Kept from call to call, so that a thread's snippets allocate no word
  // list each.
  thread_local std::vector<DocumentWord> words;
  thread_local std::vector<uint32_t> matched;
  words.clear();
  matched.clear();
  size_t total_chars = 0;
  with_word_rule(index.word_rule(), index.chartab(), [&](const auto& rule) {
    find_words(rule, keys, index.stem_method(), utf8, doc, len, &words, &total_chars);
  });
  for (size_t w = 0; w < words.size(); w++)
    if (words[w].key >= 0) matched.push_back(static_cast<uint32_t>(w));

  // The characters wanted, [want_begin, want_end), and the words the piece
  // must hold, [first_word, last_word] (none: last_word < first_word).
  size_t want_begin = 0, want_end = width;
  ptrdiff_t first_word = 0, last_word = -1;
  size_t first = 0, last = 0;
  if (best_run(words, matched, keys.count(), width, &first, &last)) {
    first_word = matched[first];
    last_word = matched[last];
    const size_t run_begin = words[static_cast<size_t>(first_word)].char_begin;
    const size_t run_end = words[static_cast<size_t>(last_word)].char_end;
    // The room left is shared between the two sides; what one side cannot
    // take (at the document's start or end) goes to the other.
    const size_t room = width - (run_end - run_begin);
    size_t before = room / 2 < run_begin ? room / 2 : run_begin;
    size_t after = room - before;
    if (after > total_chars - run_end) {
      after = total_chars - run_end;
      before = room - after < run_begin ? room - after : run_begin;
    }
    want_begin = run_begin - before;
    want_end = run_end + after;
  }

  // The start: the document's, or the first word at or after want_begin.
  size_t begin = 0;
  if (want_begin > 0) {
    ptrdiff_t w = first_word;
    while (w > 0 && words[static_cast<size_t>(w - 1)].char_begin >= want_begin) w--;
    begin = words[static_cast<size_t>(w)].byte_begin;
  }
  // The end: after the last word that ends by want_end, and then as much of
  // the non-word text after it as fits.
  size_t end = len;
  if (want_end < total_chars) {
    ptrdiff_t w = last_word;
    while (static_cast<size_t>(w + 1) < words.size() && words[static_cast<size_t>(w + 1)].char_end <= want_end) w++;
    const size_t gap_begin = w >= 0 ? words[static_cast<size_t>(w)].byte_end : 0;
    const size_t gap_char = w >= 0 ? words[static_cast<size_t>(w)].char_end : 0;
    const size_t gap_end = static_cast<size_t>(w + 1) < words.size() ? words[static_cast<size_t>(w + 1)].byte_begin : len;
    end = gap_offset(doc, utf8, gap_begin, gap_char, gap_end, want_end);
    if (end < begin) end = begin;
  }
  while (begin < end && is_blank(doc[begin])) begin++;
  while (end > begin && is_blank(doc[end - 1])) end--;
  window->shown = {begin, end};
  if (last_word >= 0)
    for (size_t i = first; i <= last;) {
      const size_t n = phrase_length(words, matched, keys, i, last);
      window->marked.push_back({words[matched[i]].byte_begin, words[matched[i + n - 1]].byte_end});
      i += n;
    }
  // A huge document's lists are not kept for the thread's life.
  if (words.capacity() > (size_t{1} << 20)) {
    std::vector<DocumentWord>().swap(words);
    std::vector<uint32_t>().swap(matched);
  }
}

std::string snippet(const CollectionIndex& index, std::string_view document, std::string_view query,
                    size_t width, std::string_view before, std::string_view after) {
  SnippetWindow window;
  find_snippet(index, document, query, width, &window);
  std::string text;
  size_t at = window.shown.begin;
  for (const SnippetRange& word : window.marked) {
    text.append(document.substr(at, word.begin - at));
    text.append(before);
    text.append(document.substr(word.begin, word.end - word.begin));
    text.append(after);
    at = word.end;
  }
  text.append(document.substr(at, window.shown.end - at));
  return text;
}

}  // namespace qv
