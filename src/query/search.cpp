#include "src/query/search.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <iterator>
#include <string>
#include <utility>

#include "lib/xmalloc.h"
#include "src/query/boolean_query.h"

namespace qv {

namespace {

// One query term's list being merged.
struct TermCursor {
  XBuffer<unsigned char> bytes;
  InvfListReader reader;
  double weight;  // w_qt * idf_t: times f_dt, the term's share of a score
  uint32_t freq = 0;
};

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

}  // namespace

std::vector<RankedResult> ranked_search(CollectionIndex& index, std::string_view query, size_t k) {
  std::vector<RankedResult> best;
  if (k == 0) return best;
  const float* lengths = index.document_lengths();
  const uint32_t N = index.num_of_docs();
  const double log_N = std::log(static_cast<double>(N));

  auto stems = counted_stems(index, query);
  std::vector<TermCursor> terms;
  terms.reserve(stems.size());
  for (const auto& [stem, f_qt] : stems) {
    blocked_stem s;
    if (!index.lookup_stem(stem, &s) || s.fcnt == 0) continue;
    const float idf = static_cast<float>(log_N - std::log(static_cast<double>(s.fcnt)));
    if (!(idf > 0.0f)) continue;
    XBuffer<unsigned char> bytes;
    InvfListReader reader = index.read_list(s, &bytes);
    terms.push_back({std::move(bytes), reader, static_cast<double>(f_qt) * idf * idf});
  }

  // With better() as the heap's order its front is the worst kept result.
  // Documents come in increasing order, so a later one of equal score never
  // displaces an earlier one.
  best.reserve(std::min<size_t>(k, 1024));
  auto consider = [&](uint32_t doc, double sum) {
    const float length = lengths[doc - 1];
    if (!(length > 0.0f) || !(sum > 0)) return;
    const RankedResult r{doc, sum / length};
    if (best.size() < k) {
      best.push_back(r);
      std::push_heap(best.begin(), best.end(), better);
    } else if (better(r, best.front())) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = r;
      std::push_heap(best.begin(), best.end(), better);
    }
  };

  // Both ways below add a document's shares in term order, so documents
  // with the same counts get exactly the same score.
  uint64_t postings = 0;
  for (const TermCursor& t : terms) postings += t.reader.postings_left();
  if (postings >= N / 8) {
    // The lists cover a good part of the collection: one accumulator per
    // document is cheaper than merging.
    XBuffer<double> sums;
    if (!sums.allocate(size_t{N} + 1)) throw std::bad_alloc();
    std::fill(sums.get(), sums.get() + size_t{N} + 1, 0.0);
    for (TermCursor& t : terms) {
      uint32_t doc, freq;
      while (t.reader.next(&doc, &freq)) sums[doc] += t.weight * freq;
    }
    for (uint32_t d = 1; d <= N; d++)
      if (sums[d] > 0) consider(d, sums[d]);
  } else {
    // Cursors ordered by their current document, then term, least first.
    std::vector<std::pair<uint32_t, uint32_t>> cursors;  // (document, term)
    cursors.reserve(terms.size());
    for (uint32_t i = 0; i < terms.size(); i++) {
      uint32_t doc;
      if (terms[i].reader.next(&doc, &terms[i].freq)) cursors.emplace_back(doc, i);
    }
    auto later = std::greater<std::pair<uint32_t, uint32_t>>();
    std::make_heap(cursors.begin(), cursors.end(), later);
    while (!cursors.empty()) {
      const uint32_t doc = cursors.front().first;
      double sum = 0;
      while (!cursors.empty() && cursors.front().first == doc) {
        std::pop_heap(cursors.begin(), cursors.end(), later);
        TermCursor& t = terms[cursors.back().second];
        sum += t.weight * t.freq;
        uint32_t next;
        if (t.reader.next(&next, &t.freq)) {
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

std::vector<uint32_t> term_documents(CollectionIndex& index, std::string_view term) {
  auto stems = counted_stems(index, term);
  std::vector<blocked_stem> found(stems.size());
  for (size_t i = 0; i < stems.size(); i++)
    if (!index.lookup_stem(stems[i].first, &found[i])) return {};
  // The rarest word first keeps every intersection as small as it can be.
  std::sort(found.begin(), found.end(),
            [](const blocked_stem& a, const blocked_stem& b) { return a.fcnt < b.fcnt; });
  std::vector<uint32_t> docs, list, both;
  XBuffer<unsigned char> bytes;
  for (size_t i = 0; i < found.size(); i++) {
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

std::vector<uint32_t> boolean_search(CollectionIndex& index, std::string_view query) {
  const BooleanQuery parsed = parse_boolean_query(query);
  return evaluate_boolean_query(parsed, index.num_of_docs(), [&index](const std::string& term) {
    return term_documents(index, term);
  });
}

}  // namespace qv
