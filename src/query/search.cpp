#include "src/query/search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <new>
#include <optional>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/xmalloc.h"
#include "src/query/boolean_query.h"
#include "src/query/phrase.h"
#include "src/query/prefix_keys.h"
#include "src/query/query_terms.h"
#include "src/query/skip_cursor.h"

namespace qv {

namespace {

// The distinct stems of `text` with their number of occurrences, in stem
// order.
std::vector<std::pair<std::string, uint32_t>> counted_stems(CollectionIndex& index,
                                                            std::string_view text) {
  std::vector<std::string> stems;
  index.stems_of(text, &stems);
  std::sort(stems.begin(), stems.end());
  std::vector<std::pair<std::string, uint32_t>> counted;
  for (auto& s : stems) {
    if (!counted.empty() && counted.back().first == s) counted.back().second++;
    else counted.emplace_back(std::move(s), 1);
  }
  return counted;
}

// a ranks before b.
bool better(const RankedResult& a, const RankedResult& b) {
  return a.score > b.score || (a.score == b.score && a.document < b.document);
}

// The cursor of a stem's list, with its skips where the collection has them.
SkipCursor open_cursor(CollectionIndex& index, const SkipFile& skips, const blocked_stem& s,
                       const float* lengths, const uint32_t* words) {
  XBuffer<unsigned char> bytes;
  InvfListReader reader = index.read_list(s, &bytes);
  ListSkips list;
  const bool has = skips.find(s.ordinal, s.fcnt, &list);
  return SkipCursor(std::move(bytes), reader, s.fcnt, skips.block(), has ? &list : nullptr, lengths, words,
                    index.invf_path());
}

// One distinct key of a query: a stem (its list read from ".invf") or a
// phrase of several words (its postings found beforehand).
struct QueryKey {
  uint32_t f_qt = 0;
  blocked_stem stem{};  // for a stem
  bool is_phrase = false;
  std::string phrase_stems;  // for a phrase: its stems' str255s one after another
  std::vector<std::pair<uint32_t, uint32_t>> postings;  // for a phrase
  uint32_t documents() const { return is_phrase ? static_cast<uint32_t>(postings.size()) : stem.fcnt; }
};

// The phrases of several words among `pieces`, each once, by their stems.
template <typename Each>
void for_each_phrase(CollectionIndex& index, const std::vector<QueryTerm>& pieces, Each&& each) {
  for (const QueryTerm& piece : pieces) {
    if (piece.kind != QueryTermKind::phrase) continue;
    std::vector<std::string> stems;
    index.stems_of(piece.text, &stems);
    if (stems.size() < 2) continue;
    std::string key;
    for (const std::string& s : stems) key += s;
    each(piece, std::move(key));
  }
}

// The distinct keys of a query's pieces that the collection holds. Word
// stems come first, in stem order (the order the shares of a score are
// added in), then the other keys of prefixes by ordinal, then phrases by
// their stems.
std::vector<QueryKey> query_keys(CollectionIndex& index, std::string_view query) {
  const std::vector<QueryTerm> pieces = parse_query_terms(query);
  std::string words;  // the words pieces and the phrases of one word, apart
  for (const QueryTerm& piece : pieces) {
    if (piece.kind == QueryTermKind::prefix) continue;
    if (piece.kind == QueryTermKind::phrase) {
      std::vector<std::string> stems;
      index.stems_of(piece.text, &stems);
      if (stems.size() >= 2) continue;
    }
    words.append(piece.text).push_back(' ');
  }
  std::vector<QueryKey> keys;
  for (const auto& [stem, count] : counted_stems(index, words)) {
    QueryKey key;
    if (!index.lookup_stem(stem, &key.stem) || key.stem.fcnt == 0) continue;
    key.f_qt = count;
    keys.push_back(std::move(key));
  }
  const size_t word_keys = keys.size();
  for (const QueryTerm& piece : pieces) {
    if (piece.kind != QueryTermKind::prefix) continue;
    for (const blocked_stem& s : prefix_stems(index, piece.text)) {
      if (s.fcnt == 0) continue;
      auto same = std::find_if(keys.begin(), keys.end(),
                               [&](const QueryKey& k) { return k.stem.ordinal == s.ordinal; });
      if (same != keys.end()) {
        same->f_qt++;
        continue;
      }
      QueryKey key;
      key.stem = s;
      key.f_qt = 1;
      keys.push_back(std::move(key));
    }
  }
  std::sort(keys.begin() + static_cast<std::ptrdiff_t>(word_keys), keys.end(),
            [](const QueryKey& a, const QueryKey& b) { return a.stem.ordinal < b.stem.ordinal; });
  std::vector<QueryKey> phrases;
  for_each_phrase(index, pieces, [&](const QueryTerm& piece, std::string key) {
    for (QueryKey& p : phrases)
      if (p.phrase_stems == key) {
        p.f_qt++;
        return;
      }
    QueryKey phrase;
    phrase.is_phrase = true;
    phrase.phrase_stems = std::move(key);
    phrase.f_qt = 1;
    phrase.postings = phrase_postings(index, piece.text);
    phrases.push_back(std::move(phrase));
  });
  std::sort(phrases.begin(), phrases.end(),
            [](const QueryKey& a, const QueryKey& b) { return a.phrase_stems < b.phrase_stems; });
  for (QueryKey& p : phrases)
    if (!p.postings.empty()) keys.push_back(std::move(p));
  return keys;
}

// The postings of one query term being merged or accumulated: a stem's
// list, decoded as it goes, or a phrase's postings.
struct TermPostings {
  XBuffer<unsigned char> bytes;
  std::optional<InvfListReader> reader;
  const std::vector<std::pair<uint32_t, uint32_t>>* found = nullptr;
  size_t at = 0;
  double weight;  // the term's factor of every share
  uint32_t freq = 0;

  [[gnu::always_inline]] bool next(uint32_t* doc, uint32_t* f) {
    if (reader) return reader->next(doc, f);
    if (at == found->size()) return false;
    *doc = (*found)[at].first;
    *f = (*found)[at].second;
    at++;
    return true;
  }
  uint64_t left() const { return reader ? reader->postings_left() : found->size() - at; }
};

// How a ranking scores: a term's share of a document's score (before the
// division by scale(d)), the score from the sum of the shares, and bounds
// on shares over the postings of a skip block or of a list, in units of
// the score.

// Cosine: shares w_qt * w_dt, the score their sum over W_d.
struct CosineScoring {
  const float* lengths;
  double share(double weight, uint32_t, uint32_t freq) const { return weight * freq; }
  bool ranks(uint32_t doc) const { return lengths[doc - 1] > 0.0f; }
  double scale(uint32_t doc) const { return lengths[doc - 1]; }
  double score(uint32_t doc, double sum) const { return sum / lengths[doc - 1]; }
  double block_bound(double weight, const SkipCursor& c) const { return weight * c.block_bound(); }
  double list_bound(double weight, const SkipCursor& c) const { return weight * c.list_bound(); }
};

// BM25: each share whole, the score their sum. weight is f_qt * idf_t *
// (k1 + 1); k1 * (1 - b + b * L_d / avgL) is constant + per_word * L_d.
struct Bm25Scoring {
  const uint32_t* words;
  double constant, per_word;
  double share(double weight, uint32_t doc, uint32_t freq) const {
    const double f = freq;
    return weight * f / (f + (constant + per_word * words[doc - 1]));
  }
  bool ranks(uint32_t) const { return true; }
  double scale(uint32_t) const { return 1.0; }
  double score(uint32_t, double sum) const { return sum; }
  // The share of the largest f_dt in the shortest document; a saturated
  // f_dt bounds nothing but the share's limit, weight.
  double bound(double weight, uint16_t max_freq, uint16_t min_words) const {
    if (max_freq == SKIP_FREQ_ANY) return weight;
    const double f = max_freq;
    return weight * f / (f + (constant + per_word * min_words));
  }
  double block_bound(double weight, const SkipCursor& c) const {
    return bound(weight, c.block_max_freq(), c.block_min_words());
  }
  double list_bound(double weight, const SkipCursor& c) const {
    return bound(weight, c.list_max_freq(), c.list_min_words());
  }
};

// Where MaxScore is quicker than the plain ways, by measurement: in a
// collection of 8,192 documents or more (in fewer, one accumulator per
// document costs little) when some list of the query has 1,024 postings
// or more, and the lists together hold no more than 1.5 postings a
// document (beyond, few documents are passed over, and adding list by
// list into accumulators is quicker).
constexpr uint32_t MAXSCORE_MIN_DOCS = 8192;
constexpr uint32_t MAXSCORE_MIN_LIST = 1024;

// Bounds are sums of a few products, each rounded, and so are the scores
// they bound: a bound times this is above every score it bounds.
constexpr double BOUND_SLACK = 1.0 + 1e-9;

// The top k by MaxScore over block bounds. Terms in increasing order of
// their list's bound split into a prefix of non-essential ones, whose
// bounds together stay below the k-th score (so a document only they hold
// cannot enter), and the essential rest, whose documents are the
// candidates. A candidate is dropped as soon as the block bounds of the
// terms not yet looked at cannot lift it to the k-th score; several blocks
// at once are passed over when the bounds of the blocks holding the
// candidate cannot. A candidate that stays is scored exactly as the full
// evaluation scores it (its shares added in term order), so results are
// the same to the bit; documents come in increasing order, and one of the
// k-th score never enters, so only bounds below the k-th score prune.
template <typename Scoring, typename Consider>
void ranked_with_skips(std::vector<SkipCursor>& cursors, const std::vector<double>& weights,
                       const Scoring& scoring, size_t k, const std::vector<RankedResult>& best,
                       Consider&& consider) {
  const size_t n = cursors.size();
  if (n == 0) return;
  if (n == 1) {
    // One term: a document's score is its one share, and a block whose
    // bound is below the k-th score is passed over as it is entered.
    SkipCursor& c = cursors[0];
    const double w = weights[0];
    double threshold = 0;
    bool full = false;
    uint32_t checked_to = 0;  // the last document of the block last tested
    while (c.doc() != SkipCursor::END) {
      const uint32_t doc = c.doc();
      if (full && doc > checked_to) {
        c.shallow(doc);
        checked_to = c.block_last();
        if (scoring.block_bound(w, c) * BOUND_SLACK < threshold) {
          c.next_geq(checked_to + 1);
          continue;
        }
      }
      if (scoring.ranks(doc)) {
        const double sum = scoring.share(w, doc, c.freq());
        if (!full || sum * BOUND_SLACK >= threshold * scoring.scale(doc)) {
          consider(doc, sum);
          if (best.size() == k) {
            full = true;
            threshold = best.front().score;
          }
        }
      }
      c.next();
    }
    return;
  }
  std::vector<uint32_t> order(n);  // terms by increasing list bound
  std::vector<double> upper(n);
  for (uint32_t i = 0; i < n; i++) {
    order[i] = i;
    upper[i] = scoring.list_bound(weights[i], cursors[i]);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return upper[a] < upper[b]; });
  std::vector<double> prefix(n + 1, 0.0);  // bounds of order[0..j) together
  for (size_t j = 0; j < n; j++) prefix[j + 1] = prefix[j] + upper[order[j]];

  size_t essential = 0;  // order[0..essential) are non-essential
  double threshold = 0;
  bool full = false;
  std::vector<double> block_share(n);
  std::vector<double> window_prefix(n + 1, 0.0);  // block shares of order[0..j) together
  // The block bounds hold for the documents up to window_end: every
  // term's block there is the one holding the candidate they were taken
  // for. They are taken again past it, and tested again whenever the k-th
  // score rises.
  uint32_t window_end = 0;
  double window_bound = 0;
  const uint32_t END = SkipCursor::END;
  while (essential < n) {
    uint32_t doc = END;
    for (size_t j = essential; j < n; j++) doc = std::min(doc, cursors[order[j]].doc());
    if (doc == END) break;
    if (full) {
      if (doc > window_end) {
        window_bound = 0;
        window_end = END - 1;
        for (size_t i = 0; i < n; i++) {
          SkipCursor& c = cursors[i];
          if (!c.shallow(doc)) {
            block_share[i] = 0;
            continue;
          }
          block_share[i] = scoring.block_bound(weights[i], c);
          window_bound += block_share[i];
          window_end = std::min(window_end, c.block_last());
        }
        for (size_t j = 0; j < n; j++) window_prefix[j + 1] = window_prefix[j] + block_share[order[j]];
      }
      if (window_bound * BOUND_SLACK < threshold) {
        for (size_t j = essential; j < n; j++) cursors[order[j]].next_geq(window_end + 1);
        continue;
      }
    }
    bool keep = scoring.ranks(doc);
    if (keep && full) {
      // What the essential terms give, and what the others could add, in
      // units of the score times scale(d).
      const double scale = scoring.scale(doc);
      double partial = 0;
      for (size_t j = essential; j < n; j++) {
        const uint32_t i = order[j];
        if (cursors[i].doc() == doc) partial += scoring.share(weights[i], doc, cursors[i].freq());
      }
      const double target = threshold * scale;
      for (size_t j = essential; j-- > 0;) {
        // order[0..j] are still to be looked at.
        if ((partial + window_prefix[j + 1] * scale) * BOUND_SLACK < target) {
          keep = false;
          break;
        }
        const uint32_t i = order[j];
        cursors[i].next_geq(doc);
        if (cursors[i].doc() == doc) partial += scoring.share(weights[i], doc, cursors[i].freq());
      }
    } else if (keep) {
      for (size_t j = 0; j < essential; j++) cursors[order[j]].next_geq(doc);
    }
    if (keep) {
      double sum = 0;
      for (size_t i = 0; i < n; i++)
        if (cursors[i].doc() == doc) sum += scoring.share(weights[i], doc, cursors[i].freq());
      consider(doc, sum);
      if (best.size() == k) {
        full = true;
        threshold = best.front().score;
        while (essential < n && prefix[essential + 1] * BOUND_SLACK < threshold) essential++;
      }
    }
    for (size_t j = essential; j < n; j++)
      if (cursors[order[j]].doc() == doc) cursors[order[j]].next();
  }
}

// The top k of `keys`, each with its weight, by any of the ways.
template <typename Scoring>
std::vector<RankedResult> top_k(CollectionIndex& index, const std::vector<QueryKey>& keys,
                                const std::vector<double>& weights, const Scoring& scoring, size_t k,
                                bool bm25_bounds, const float* lengths, const uint32_t* words) {
  const uint32_t N = index.num_of_docs();
  std::vector<RankedResult> best;
  // With better() as the heap's order its front is the worst kept result.
  // Documents come in increasing order, so a later one of equal score never
  // displaces an earlier one.
  best.reserve(std::min<size_t>(k, 1024));
  auto consider = [&](uint32_t doc, double sum) {
    if (!scoring.ranks(doc) || !(sum > 0)) return;
    const RankedResult r{doc, scoring.score(doc, sum)};
    if (best.size() < k) {
      best.push_back(r);
      std::push_heap(best.begin(), best.end(), better);
    } else if (better(r, best.front())) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = r;
      std::push_heap(best.begin(), best.end(), better);
    }
  };

  // MaxScore pays where some list is long, in blocks to pass over and
  // beside k; elsewhere the plain ways below are quicker, and they rank
  // the same. It needs every term's skips, and bounds for the ranking.
  const SkipFile* skips = index.skips();
  uint64_t postings = 0;
  uint32_t longest = 0;
  bool all_lists = true;
  for (const QueryKey& key : keys) {
    postings += key.documents();
    longest = std::max(longest, key.documents());
    all_lists = all_lists && !key.is_phrase;
  }
  const bool use_skips = skips && all_lists && (!bm25_bounds || skips->version() >= 2) &&
                         N >= MAXSCORE_MIN_DOCS && longest >= MAXSCORE_MIN_LIST &&
                         postings >= 64 * uint64_t{k} && postings <= uint64_t{N} + N / 2;
  // Every way below adds a document's shares in term order, so documents
  // with the same counts get exactly the same score, whichever way ran.
  if (use_skips) {
    std::vector<SkipCursor> cursors;
    cursors.reserve(keys.size());
    for (const QueryKey& key : keys) cursors.push_back(open_cursor(index, *skips, key.stem, lengths, words));
    ranked_with_skips(cursors, weights, scoring, k, best, consider);
    std::sort_heap(best.begin(), best.end(), better);
    return best;
  }
  std::vector<TermPostings> terms(keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    terms[i].weight = weights[i];
    if (keys[i].is_phrase) terms[i].found = &keys[i].postings;
    else terms[i].reader.emplace(index.read_list(keys[i].stem, &terms[i].bytes));
  }
  if (postings >= N / 8) {
    // The lists cover a good part of the collection: one accumulator per
    // document is cheaper than merging.
    XBuffer<double> sums;
    if (!sums.allocate(size_t{N} + 1)) throw std::bad_alloc();
    std::fill(sums.get(), sums.get() + size_t{N} + 1, 0.0);
    for (TermPostings& t : terms) {
      uint32_t doc, freq;
      while (t.next(&doc, &freq)) sums[doc] += scoring.share(t.weight, doc, freq);
    }
    for (uint32_t d = 1; d <= N; d++)
      if (sums[d] > 0) consider(d, sums[d]);
  } else {
    // Cursors ordered by their current document, then term, least first.
    std::vector<std::pair<uint32_t, uint32_t>> cursors;  // (document, term)
    cursors.reserve(terms.size());
    for (uint32_t i = 0; i < terms.size(); i++) {
      uint32_t doc;
      if (terms[i].next(&doc, &terms[i].freq)) cursors.emplace_back(doc, i);
    }
    auto later = std::greater<std::pair<uint32_t, uint32_t>>();
    std::make_heap(cursors.begin(), cursors.end(), later);
    while (!cursors.empty()) {
      const uint32_t doc = cursors.front().first;
      double sum = 0;
      while (!cursors.empty() && cursors.front().first == doc) {
        std::pop_heap(cursors.begin(), cursors.end(), later);
        TermPostings& t = terms[cursors.back().second];
        sum += scoring.share(t.weight, doc, t.freq);
        uint32_t next;
        if (t.next(&next, &t.freq)) {
          cursors.back().first = next;
          std::push_heap(cursors.begin(), cursors.end(), later);
        } else {
          cursors.pop_back();
        }
      }
      consider(doc, sum);
    }
  }
  std::sort_heap(best.begin(), best.end(), better);
  return best;
}

}  // namespace

std::vector<RankedResult> ranked_search(CollectionIndex& index, std::string_view query, size_t k,
                                        const RankingOptions& options, const GlobalTermStatistics* whole) {
  if (k == 0) return {};
  const bool bm25 = options.ranking == Ranking::bm25;
  const float* lengths = bm25 ? nullptr : index.document_lengths();
  const DocumentWords* words = bm25 ? &index.document_words() : nullptr;
  const uint32_t N = index.num_of_docs();
  const double whole_N = whole ? whole->num_of_docs : N;
  const double log_N = std::log(whole_N);

  std::vector<QueryKey> keys = query_keys(index, query);
  std::vector<double> weights;
  weights.reserve(keys.size());
  size_t kept = 0;
  for (size_t i = 0; i < keys.size(); i++) {
    QueryKey& key = keys[i];
    uint32_t f_t = key.documents();
    if (whole) {
      if (!key.is_phrase) {
        f_t = whole->fcnt[key.stem.ordinal];
      } else if (whole->phrase_documents) {
        auto it = whole->phrase_documents->find(key.phrase_stems);
        if (it != whole->phrase_documents->end()) f_t = it->second;
      }
    }
    double weight;
    if (bm25) {
      const double idf = std::log(1.0 + (whole_N - f_t + 0.5) / (f_t + 0.5));
      weight = key.f_qt * idf * (options.k1 + 1.0);
    } else {
      const float idf = static_cast<float>(log_N - std::log(static_cast<double>(f_t)));
      if (!(idf > 0.0f)) continue;
      weight = static_cast<double>(key.f_qt) * idf * idf;
    }
    if (kept != i) keys[kept] = std::move(key);
    kept++;
    weights.push_back(weight);
  }
  keys.resize(kept);
  if (!bm25) return top_k(index, keys, weights, CosineScoring{lengths}, k, false, lengths, nullptr);
  double average = whole && whole->average_words > 0 ? whole->average_words
                   : N > 0 ? static_cast<double>(words->total_words()) / N : 0.0;
  const double per_word = average > 0 ? options.k1 * options.b / average : 0.0;
  const Bm25Scoring scoring{words->words(), options.k1 * (1.0 - options.b), per_word};
  return top_k(index, keys, weights, scoring, k, true, nullptr, words->words());
}

std::unordered_map<std::string, uint32_t> phrase_documents(CollectionIndex& index, std::string_view query) {
  std::unordered_map<std::string, uint32_t> found;
  for_each_phrase(index, parse_query_terms(query), [&](const QueryTerm& piece, std::string key) {
    if (found.count(key)) return;
    found.emplace(std::move(key), static_cast<uint32_t>(phrase_postings(index, piece.text).size()));
  });
  return found;
}

namespace {

// The dictionary entries of the words of a boolean query term, rarest
// first (so that every intersection is as small as it can be); false when
// one of them is not in the collection.
bool term_stems(CollectionIndex& index, std::string_view term, std::vector<blocked_stem>* found) {
  auto stems = counted_stems(index, term);
  found->resize(stems.size());
  for (size_t i = 0; i < stems.size(); i++)
    if (!index.lookup_stem(stems[i].first, &(*found)[i])) return false;
  std::sort(found->begin(), found->end(),
            [](const blocked_stem& a, const blocked_stem& b) { return a.fcnt < b.fcnt; });
  return true;
}

// Whether finding `among` documents in the list of `s` through its skips,
// decoding only the blocks that may hold one of them, pays: when the list
// is long and much longer than they are.
bool leaps(const SkipFile& skips, const blocked_stem& s, size_t among) {
  return s.fcnt >= 4 * uint64_t{skips.block()} && s.fcnt >= 8 * uint64_t{among};
}

// Calls fn(i) for each i, ascending, where the list of `s` holds among[i]
// (`among` ascending): through the list's skips where that pays, and
// otherwise by decoding the whole list and merging.
template <typename Fn>
void for_each_held(CollectionIndex& index, const SkipFile& skips, const blocked_stem& s,
                   const std::vector<uint32_t>& among, Fn&& fn) {
  if (!leaps(skips, s, among.size())) {
    XBuffer<unsigned char> bytes;
    InvfListReader reader = index.read_list(s, &bytes);
    uint32_t doc = 0, freq;
    for (size_t i = 0; i < among.size(); i++) {
      const uint32_t d = among[i];
      while (doc < d && reader.next(&doc, &freq)) {
      }
      if (doc < d) break;
      if (doc == d) fn(i);
    }
    return;
  }
  SkipCursor cursor = open_cursor(index, skips, s, nullptr, nullptr);
  for (size_t i = 0; i < among.size(); i++) {
    cursor.next_geq(among[i]);
    if (cursor.doc() == SkipCursor::END) break;
    if (cursor.doc() == among[i]) fn(i);
  }
}

// `docs` (ascending) kept to those in the list of `s`.
void keep_among(CollectionIndex& index, const SkipFile& skips, const blocked_stem& s,
                std::vector<uint32_t>* docs) {
  size_t kept = 0;
  for_each_held(index, skips, s, *docs, [&](size_t i) { (*docs)[kept++] = (*docs)[i]; });
  docs->resize(kept);
}

// The documents of the words `found`, rarest first, among `among`
// (ascending).
std::vector<uint32_t> documents_among(CollectionIndex& index, const SkipFile& skips,
                                      const std::vector<blocked_stem>& found,
                                      const std::vector<uint32_t>& among) {
  if (found.empty()) return {};
  std::vector<uint32_t> docs = among;
  for (const blocked_stem& s : found) {
    if (docs.empty()) break;
    keep_among(index, skips, s, &docs);
  }
  return docs;
}

// The documents holding every word of `found`, rarest first.
std::vector<uint32_t> documents_of(CollectionIndex& index, const std::vector<blocked_stem>& found) {
  const SkipFile* skips = index.skips();
  std::vector<uint32_t> docs, list, both;
  XBuffer<unsigned char> bytes;
  for (size_t i = 0; i < found.size(); i++) {
    if (i > 0 && skips) {
      // Leaping through the longer lists to the documents still in.
      keep_among(index, *skips, found[i], &docs);
      if (docs.empty()) break;
      continue;
    }
    InvfListReader reader = index.read_list(found[i], &bytes);
    list.clear();
    list.reserve(found[i].fcnt);
    uint32_t doc, freq;
    while (reader.next(&doc, &freq)) list.push_back(doc);
    if (i == 0) {
      docs.swap(list);
    } else {
      both.clear();
      std::set_intersection(docs.begin(), docs.end(), list.begin(), list.end(),
                            std::back_inserter(both));
      docs.swap(both);
    }
    if (docs.empty()) break;
  }
  return docs;
}

// The documents in any of the lists of `keys`, in one pass over them: a
// bitmap of the collection where the lists together are long beside it,
// and their documents gathered and sorted where they are short.
// Below one posting in UNION_BITMAP_SHARE documents (a bitmap word to
// clear and read for every 4 postings), sorting is quicker; by measurement
// (prefix queries on 87,000 documents, bench/bench_collection.cpp's kind)
// the bitmap is as quick from 1 in 1,024 up and a third quicker than
// sorting at 1 in 16.
constexpr uint32_t UNION_BITMAP_SHARE = 256;

std::vector<uint32_t> documents_of_any(CollectionIndex& index, const std::vector<blocked_stem>& keys) {
  const uint32_t N = index.num_of_docs();
  uint64_t postings = 0;
  for (const blocked_stem& s : keys) postings += s.fcnt;
  std::vector<uint32_t> docs;
  XBuffer<unsigned char> bytes;
  uint32_t doc, freq;
  if (postings < N / UNION_BITMAP_SHARE) {
    docs.reserve(postings);
    for (const blocked_stem& s : keys) {
      InvfListReader reader = index.read_list(s, &bytes);
      while (reader.next(&doc, &freq)) docs.push_back(doc);
    }
    std::sort(docs.begin(), docs.end());
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    return docs;
  }
  std::vector<uint64_t> held(size_t{N} / 64 + 1, 0);
  for (const blocked_stem& s : keys) {
    InvfListReader reader = index.read_list(s, &bytes);
    // A list decodes to documents 1..N, else the reader refuses it.
    while (reader.next(&doc, &freq)) held[doc >> 6] |= uint64_t{1} << (doc & 63);
  }
  docs.reserve(std::min<uint64_t>(postings, N));
  for (size_t w = 0; w < held.size(); w++)
    for (uint64_t bits = held[w]; bits != 0; bits &= bits - 1)
      docs.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
  return docs;
}

// Of `among` (ascending), those in any of the lists of `keys`. The lists
// short beside `among` are decoded whole, together, and only the long ones
// are leapt through, for the documents the others did not hold.
std::vector<uint32_t> documents_of_any_among(CollectionIndex& index, const SkipFile& skips,
                                             const std::vector<blocked_stem>& keys,
                                             const std::vector<uint32_t>& among) {
  std::vector<blocked_stem> short_lists, long_lists;
  for (const blocked_stem& s : keys) (leaps(skips, s, among.size()) ? long_lists : short_lists).push_back(s);
  std::vector<uint32_t> docs;
  if (!short_lists.empty()) {
    const std::vector<uint32_t> any = documents_of_any(index, short_lists);
    std::set_intersection(any.begin(), any.end(), among.begin(), among.end(), std::back_inserter(docs));
  }
  if (long_lists.empty()) return docs;
  std::vector<uint32_t> rest;
  std::set_difference(among.begin(), among.end(), docs.begin(), docs.end(), std::back_inserter(rest));
  std::vector<bool> held(rest.size(), false);
  for (const blocked_stem& s : long_lists)
    for_each_held(index, skips, s, rest, [&](size_t i) { held[i] = true; });
  std::vector<uint32_t> found;
  for (size_t i = 0; i < rest.size(); i++)
    if (held[i]) found.push_back(rest[i]);
  std::vector<uint32_t> both;
  both.reserve(docs.size() + found.size());
  std::merge(docs.begin(), docs.end(), found.begin(), found.end(), std::back_inserter(both));
  return both;
}

// What a boolean term stands for, looked up once: its words (all of them
// are needed), its prefix's keys (any one will do) or its phrase's
// documents.
struct BooleanTermLists {
  QueryTermKind kind = QueryTermKind::words;
  std::vector<blocked_stem> stems;  // words: rarest first, none when one is absent
  std::vector<uint32_t> docs;       // a phrase's
  uint64_t most = 0;                // documents it has at most
};

BooleanTermLists term_lists(CollectionIndex& index, std::string_view term) {
  const QueryTerm piece = boolean_term_piece(term);
  BooleanTermLists t;
  t.kind = piece.kind;
  switch (piece.kind) {
    case QueryTermKind::words:
      if (!term_stems(index, piece.text, &t.stems)) t.stems.clear();
      t.most = t.stems.empty() ? 0 : t.stems.front().fcnt;
      break;
    case QueryTermKind::prefix:
      t.stems = prefix_stems(index, piece.text);
      for (const blocked_stem& s : t.stems) t.most += s.fcnt;
      t.most = std::min<uint64_t>(t.most, index.num_of_docs());
      break;
    case QueryTermKind::phrase:
      for (const auto& [doc, count] : phrase_postings(index, piece.text)) t.docs.push_back(doc);
      t.most = t.docs.size();
      break;
  }
  return t;
}

std::vector<uint32_t> documents_of(CollectionIndex& index, const BooleanTermLists& t) {
  switch (t.kind) {
    case QueryTermKind::words: return documents_of(index, t.stems);
    case QueryTermKind::prefix: return documents_of_any(index, t.stems);
    case QueryTermKind::phrase: break;
  }
  return t.docs;
}

std::vector<uint32_t> documents_among(CollectionIndex& index, const SkipFile& skips,
                                      const BooleanTermLists& t, const std::vector<uint32_t>& among) {
  switch (t.kind) {
    case QueryTermKind::words: return documents_among(index, skips, t.stems, among);
    case QueryTermKind::prefix: return documents_of_any_among(index, skips, t.stems, among);
    case QueryTermKind::phrase: break;
  }
  std::vector<uint32_t> docs;
  std::set_intersection(t.docs.begin(), t.docs.end(), among.begin(), among.end(), std::back_inserter(docs));
  return docs;
}

}  // namespace

std::vector<uint32_t> term_documents(CollectionIndex& index, std::string_view term) {
  return documents_of(index, term_lists(index, term));
}

std::vector<uint32_t> boolean_search(CollectionIndex& index, std::string_view query) {
  const BooleanQuery parsed = parse_boolean_query(query);
  // Every term is looked up before any is evaluated, so that a term the
  // collection cannot answer fails the query whatever the others hold.
  std::unordered_map<std::string, BooleanTermLists> terms;
  for (const std::string& term : parsed.terms) terms.emplace(term, term_lists(index, term));
  const SkipFile* skips = index.skips();
  if (!skips) {
    return evaluate_boolean_query(parsed, index.num_of_docs(), [&](const std::string& term) {
      return documents_of(index, terms.at(term));
    });
  }
  // A term with a word the collection lacks has no words left here, and so
  // no documents: the same as a term without any word.
  BooleanTermSource source;
  source.documents = [&](const std::string& term) { return documents_of(index, terms.at(term)); };
  source.size = [&](const std::string& term) -> uint64_t { return terms.at(term).most; };
  source.among = [&](const std::string& term, const std::vector<uint32_t>& among) {
    return documents_among(index, *skips, terms.at(term), among);
  };
  return evaluate_boolean_query(parsed, index.num_of_docs(), source);
}

}  // namespace qv
