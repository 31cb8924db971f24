#include "src/query/phrase.h"

#include <algorithm>
#include <string>

#include "src/query/query_terms.h"

namespace qv {

namespace {

using Postings = std::vector<std::pair<uint32_t, uint32_t>>;

Postings read_postings(const CollectionIndex& index, const blocked_stem& stem) {
  Postings found;
  found.reserve(stem.fcnt);
  XBuffer<unsigned char> bytes;
  InvfListReader reader = index.read_list(stem, &bytes);
  uint32_t doc, freq;
  while (reader.next(&doc, &freq)) found.emplace_back(doc, freq);
  return found;
}

// One distinct stem of the phrase: its postings and, walked along with
// them, its positions.
struct PhraseStem {
  blocked_stem entry;
  Postings postings;
  size_t next = 0;  // the first posting whose positions are not yet read
  std::vector<uint32_t> positions;
  uint32_t count = 0;  // of positions, of the posting read last
};

// "<name>.invf.positions", from the path of the collection's ".invf".
std::string positions_file_name(const CollectionIndex& index) {
  std::string invf = index.invf_path();
  const size_t slash = invf.rfind('/');
  if (slash != std::string::npos) invf.erase(0, slash + 1);
  return invf.substr(0, invf.size() - std::string(INVF_SUFFIX).size()) + INVF_POSITIONS_SUFFIX;
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> phrase_postings(CollectionIndex& index,
                                                           std::string_view phrase) {
  std::vector<std::string> words;
  index.stems_of(phrase, &words);
  if (words.empty()) return {};
  if (words.size() == 1) {
    blocked_stem s;
    if (!index.lookup_stem(words[0], &s)) return {};
    return read_postings(index, s);
  }
  const PositionsFile* positions = index.positions();
  if (!positions)
    throw QueryError("phrase \"" + std::string(phrase) + "\" needs word positions: the collection has no " +
                     positions_file_name(index) + "; build it with positions=True");

  // A word repeated in the phrase ("la la") is one stem, read once.
  std::vector<PhraseStem> stems;
  std::vector<size_t> stem_of_word(words.size());
  for (size_t i = 0; i < words.size(); i++) {
    size_t k = 0;
    while (k < i && words[k] != words[i]) k++;
    if (k < i) {
      stem_of_word[i] = stem_of_word[k];
      continue;
    }
    stems.emplace_back();
    if (!index.lookup_stem(words[i], &stems.back().entry)) return {};
    stem_of_word[i] = stems.size() - 1;
  }
  for (PhraseStem& s : stems) s.postings = read_postings(index, s.entry);

  // The documents holding every stem, rarest list first.
  std::vector<size_t> by_rarity(stems.size());
  for (size_t k = 0; k < stems.size(); k++) by_rarity[k] = k;
  std::sort(by_rarity.begin(), by_rarity.end(),
            [&](size_t a, size_t b) { return stems[a].postings.size() < stems[b].postings.size(); });
  std::vector<uint32_t> candidates;
  candidates.reserve(stems[by_rarity[0]].postings.size());
  for (const auto& p : stems[by_rarity[0]].postings) candidates.push_back(p.first);
  for (size_t r = 1; r < by_rarity.size() && !candidates.empty(); r++) {
    const Postings& list = stems[by_rarity[r]].postings;
    auto at = list.begin();
    size_t kept = 0;
    for (uint32_t doc : candidates) {
      at = std::lower_bound(at, list.end(), doc, [](const auto& p, uint32_t d) { return p.first < d; });
      if (at == list.end()) break;
      if (at->first == doc) candidates[kept++] = doc;
    }
    candidates.resize(kept);
  }

  // In each candidate, the starts p at which word i of the phrase stands
  // at p + i for every i; each word keeps a cursor into its stem's
  // positions, which only moves forward as p grows.
  std::vector<PositionListReader> readers;
  readers.reserve(stems.size());
  for (const PhraseStem& s : stems) readers.push_back(positions->list(s.entry.ordinal));
  std::vector<size_t> cursor(words.size());
  Postings found;
  for (uint32_t doc : candidates) {
    for (size_t k = 0; k < stems.size(); k++) {
      PhraseStem& s = stems[k];
      while (s.postings[s.next].first < doc) readers[k].skip(s.postings[s.next++].second);
      s.count = readers[k].next(s.postings[s.next++].second, &s.positions);
    }
    std::fill(cursor.begin(), cursor.end(), 0);
    const PhraseStem& head = stems[stem_of_word[0]];
    uint32_t occurrences = 0;
    for (uint32_t h = 0; h < head.count; h++) {
      const uint64_t start = head.positions[h];
      bool whole = true;
      for (size_t i = 1; i < words.size() && whole; i++) {
        const PhraseStem& s = stems[stem_of_word[i]];
        size_t& c = cursor[i];
        while (c < s.count && s.positions[c] < start + i) c++;
        whole = c < s.count && s.positions[c] == start + i;
      }
      occurrences += whole;
    }
    if (occurrences) found.emplace_back(doc, occurrences);
  }
  return found;
}

}  // namespace qv
