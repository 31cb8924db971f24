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

// One distinct stem of the phrase: a cursor over its postings and, walked
// along with them, its positions. A long list with skips whose blocks are
// made of whole blocks of positions is decoded a block at a time, only
// where a document of the rarer lists may be; any other list is decoded
// whole. The positions of a posting are reached from the start of its
// block of positions, whose earlier postings' counts the decoded block of
// the list holds.
struct PhraseStem {
  blocked_stem entry;
  XBuffer<unsigned char> bytes;  // the list, where the index does not map it
  InvfListReader reader;
  ListSkips skips{};
  uint32_t block = 0;          // postings of a block of `skips`; 0: decoded whole
  uint32_t block_count = 0;
  uint32_t current = UINT32_MAX;  // the decoded block of `skips`
  std::vector<uint32_t> docs, freqs;  // the decoded postings, from `base`
  uint32_t decoded = 0;  // postings in docs and freqs
  uint32_t base = 0;
  uint32_t at = 0;  // the posting reached, in docs
  PositionListReader positions;
  uint32_t next_posting = 0;  // the posting whose positions the reader stands at
  std::vector<uint32_t> found;
  uint32_t count = 0;  // of positions, of the posting read last

  PhraseStem(CollectionIndex& index, const blocked_stem& s, const SkipFile* skip_file,
             const PositionsFile& file)
      : entry(s), reader(index.read_list(s, &bytes)), positions(file.list(s.ordinal, s.fcnt)) {
    if (s.fcnt == 0) damaged(index);
    if (skip_file && skip_file->block() % POSITIONS_BLOCK_POSTINGS == 0 &&
        skip_file->find(s.ordinal, s.fcnt, &skips)) {
      block = skip_file->block();
      block_count = skips.count;
      docs.resize(block);
      freqs.resize(block);
      return;
    }
    docs.resize(s.fcnt);
    freqs.resize(s.fcnt);
    for (uint32_t i = 0; i < s.fcnt; i++)
      if (!reader.next(&docs[i], &freqs[i])) damaged(index);
    block_count = 1;
    current = 0;
    decoded = s.fcnt;
  }

  uint32_t postings_held() const { return block ? std::min(block, entry.fcnt - current * block) : entry.fcnt; }

  // Whether the list holds `doc`, at or after the posting reached; the
  // posting reached is then it. False with `*done` set when the list has
  // no document from `doc` on. A block is decoded only as far as the
  // documents asked about.
  bool seek(uint32_t doc, bool* done, CollectionIndex& index) {
    if (!block) {
      if (docs[entry.fcnt - 1] < doc) {
        *done = true;
        return false;
      }
    } else if (current == UINT32_MAX || skips.blocks[current].last_doc < doc) {
      uint32_t b = current == UINT32_MAX ? 0 : current + 1;
      while (b < block_count && skips.blocks[b].last_doc < doc) b++;
      if (b >= block_count) {
        *done = true;
        return false;
      }
      // The reader stands at block b's first posting only when it has
      // decoded the whole block before it.
      const bool follows = current == UINT32_MAX ? b == 0 : b == current + 1 && decoded == postings_held();
      if (!follows)
        reader.resume(skips.blocks[b].bit_offset, skips.blocks[b - 1].last_doc, entry.fcnt - b * block);
      current = b;
      base = b * block;
      decoded = 0;
      at = 0;
    }
    // The block's last document is at least `doc`, so this stops in it.
    while (decoded == 0 || docs[decoded - 1] < doc) {
      if (decoded == postings_held() || !reader.next(&docs[decoded], &freqs[decoded])) damaged(index);
      decoded++;
    }
    at = static_cast<uint32_t>(std::lower_bound(docs.begin() + at, docs.begin() + decoded, doc) - docs.begin());
    return docs[at] == doc;
  }

  // Reads the positions of the posting reached into found[0..count).
  void read_positions() {
    const uint32_t posting = base + at;
    const uint32_t positions_block = posting / POSITIONS_BLOCK_POSTINGS;
    if (positions_block != next_posting / POSITIONS_BLOCK_POSTINGS) {
      positions.seek_block(positions_block);
      next_posting = positions_block * POSITIONS_BLOCK_POSTINGS;
    }
    // The postings from next_posting on are in the decoded block: it
    // starts at a block of positions at or before next_posting's.
    for (; next_posting < posting; next_posting++) positions.skip(freqs[next_posting - base]);
    count = positions.next(freqs[at], &found);
    next_posting++;
  }

  [[noreturn]] void damaged(CollectionIndex& index) const {
    throw FatalExit(1, "\"" + std::string(index.invf_path()) + "\" ends inside a list");
  }
};

// "<name>.invf.positions", without its directory.
std::string positions_file_name(const CollectionIndex& index) {
  const std::string& path = index.positions_path();
  return path.substr(path.rfind('/') + 1);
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
  std::vector<blocked_stem> entries;
  std::vector<size_t> stem_of_word(words.size());
  for (size_t i = 0; i < words.size(); i++) {
    size_t k = 0;
    while (k < i && words[k] != words[i]) k++;
    if (k < i) {
      stem_of_word[i] = stem_of_word[k];
      continue;
    }
    entries.emplace_back();
    if (!index.lookup_stem(words[i], &entries.back())) return {};
    stem_of_word[i] = entries.size() - 1;
  }

  // The documents of the rarest list, decoded whole, looked up in the
  // others, rarest first.
  std::vector<size_t> by_rarity(entries.size());
  for (size_t k = 0; k < entries.size(); k++) by_rarity[k] = k;
  std::sort(by_rarity.begin(), by_rarity.end(),
            [&](size_t a, size_t b) { return entries[a].fcnt < entries[b].fcnt; });
  const SkipFile* skips = index.skips();
  std::vector<PhraseStem> stems;
  stems.reserve(entries.size());
  for (size_t k = 0; k < entries.size(); k++)
    stems.emplace_back(index, entries[k], k == by_rarity[0] ? nullptr : skips, *positions);
  PhraseStem& rarest = stems[by_rarity[0]];

  // In each document of every stem, the starts p at which word i of the
  // phrase stands at p + i for every i; each word keeps a cursor into its
  // stem's positions, which only moves forward as p grows.
  std::vector<size_t> cursor(words.size());
  Postings found;
  bool done = false;
  for (uint32_t i = 0; i < rarest.entry.fcnt && !done; i++) {
    const uint32_t doc = rarest.docs[i];
    rarest.at = i;
    bool everywhere = true;
    for (size_t r = 1; r < by_rarity.size() && everywhere; r++)
      everywhere = stems[by_rarity[r]].seek(doc, &done, index);
    if (!everywhere) continue;
    for (PhraseStem& s : stems) s.read_positions();
    std::fill(cursor.begin(), cursor.end(), 0);
    const PhraseStem& head = stems[stem_of_word[0]];
    uint32_t occurrences = 0;
    for (uint32_t h = 0; h < head.count; h++) {
      const uint64_t start = head.found[h];
      bool whole = true;
      for (size_t w = 1; w < words.size() && whole; w++) {
        const PhraseStem& s = stems[stem_of_word[w]];
        size_t& c = cursor[w];
        while (c < s.count && s.found[c] < start + w) c++;
        whole = c < s.count && s.found[c] == start + w;
      }
      occurrences += whole;
    }
    if (occurrences) found.emplace_back(doc, occurrences);
  }
  return found;
}

}  // namespace qv
