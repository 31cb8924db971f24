// What Collection.search and the shards' searches share: their ranking
// arguments, and running a search so that a query the collection cannot
// answer as asked (QueryError) raises ValueError.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "python/py_common.h"
#include "src/query/query_terms.h"
#include "src/query/search.h"

namespace qv::py {

// `ranking` ("cosine" or "bm25"), k1 and b as RankingOptions; false with
// ValueError set for another ranking, k1 < 0 or b outside [0, 1].
inline bool ranking_options(const char* ranking, double k1, double b, RankingOptions* options) {
  if (std::strcmp(ranking, "cosine") == 0) {
    options->ranking = Ranking::cosine;
  } else if (std::strcmp(ranking, "bm25") == 0) {
    options->ranking = Ranking::bm25;
  } else {
    PyErr_Format(PyExc_ValueError, "ranking must be \"cosine\" or \"bm25\", not \"%s\"", ranking);
    return false;
  }
  if (!(k1 >= 0) || k1 > 1e300) {
    PyErr_SetString(PyExc_ValueError, "k1 must be at least 0");
    return false;
  }
  if (!(b >= 0 && b <= 1)) {
    PyErr_SetString(PyExc_ValueError, "b must be between 0 and 1");
    return false;
  }
  options->k1 = k1;
  options->b = b;
  return true;
}

// Raises ValueError for a query the collection cannot answer as asked. The
// message quotes the query, so it is decoded as the query was written:
// UTF-8 (`utf8`) or Latin-1.
inline void raise_unanswerable(const std::string& message, bool utf8) {
  PyObject* text = utf8 ? PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace")
                        : PyUnicode_DecodeLatin1(message.data(), static_cast<Py_ssize_t>(message.size()), nullptr);
  if (!text) return;
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
}

// Runs `search` without the GIL as read_without_gil does; a QueryError
// from it raises ValueError with its message (of a query in UTF-8 when
// `utf8`, else in Latin-1).
template <typename Search>
bool search_without_gil(Search search, bool utf8) {
  std::unique_ptr<std::string> refused;
  if (!read_without_gil([&] {
        try {
          search();
        } catch (const QueryError& e) {
          refused = std::make_unique<std::string>(e.what());
        }
      }))
    return false;
  if (refused) {
    raise_unanswerable(*refused, utf8);
    return false;
  }
  return true;
}

}  // namespace qv::py
