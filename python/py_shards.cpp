// The native steps of sharded collections (python/qvindexer/shards.py):
// merging the shards' stem counts, weighting a shard as the whole would,
// and _Shard(dir, name), one shard's index ranked and looked up with the
// whole's figures. The searches run without the GIL, so the shards of one
// collection are searched by several threads at once.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/messages.h"
#include "lib/xmalloc.h"
#include "python/py_common.h"
#include "python/py_search.h"
#include "src/collection/publication.h"
#include "src/invert/shard_weights.h"
#include "src/query/collection_index.h"
#include "src/query/search.h"

namespace qv::py {

namespace {

// Lets Python treat several shards as one collection. Merging the stem counts gives each shard the
// whole's figures, and reweighting uses them, so the merge comes first. A shard object then opens
// its index and those figures into one shared state, and a method takes its own pointer to that
// state before it lets go of the GIL. A search over several shards first sums what no shard knows
// alone, ranks the shards on a process-wide pool of threads, and merges their results into one
// list.
PyObject* f_merge_shard_counts(PyObject*, PyObject* args) {
  PathArg dir;
  PyObject* names = nullptr;
  if (!PyArg_ParseTuple(args, "O&O:_merge_shard_counts", convert_path, &dir, &names)) return nullptr;
  PyObject* sequence = PySequence_Fast(names, "the shards must be a sequence of names");
  if (!sequence) return nullptr;
  // The names are copied into C++ strings while the GIL is held, because the build step runs
  // without it and must not touch Python objects.
  std::vector<std::string> shards;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); i++) {
    PathArg name;
    if (!convert_path(PySequence_Fast_GET_ITEM(sequence, i), &name)) {
      Py_DECREF(sequence);
      return nullptr;
    }
    shards.emplace_back(name.c_str());
  }
  Py_DECREF(sequence);
  return run_build([&] { write_shard_statistics(dir.c_str(), shards); });
}

PyObject* f_reweight_shard(PyObject*, PyObject* args) {
  PathArg dir, name;
  if (!PyArg_ParseTuple(args, "O&O&:_reweight_shard", convert_path, &dir, convert_path, &name))
    return nullptr;
  return run_build([&] { reweight_shard(dir.c_str(), name.c_str()); });
}

// Kept apart from the Python object so that a running search can hold it by shared pointer,
// whatever happens to the object meanwhile.
struct ShardState {
  std::unique_ptr<CollectionIndex> index;
  // Its arrays are indexed by the shard's own stem ordinals, as Shard_lookup does.
  ShardStatistics whole;
};

// Python allocates this as zeroed raw memory and runs no C++ constructor, so the shared pointer
// sits behind a plain pointer that starts out null.
struct ShardObject {
  PyObject_HEAD
  std::shared_ptr<ShardState>* state;  // null until __init__ succeeds
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the header is set here; add_shard_functions fills in the slots before the type is made
// ready.
PyTypeObject ShardType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Returns a copy of the shared pointer, which keeps the index alive for as long as the caller
// holds it, or null with a Python error set. Call it with the GIL held.
std::shared_ptr<ShardState> shard_state(PyObject* object) {
  auto* self = reinterpret_cast<ShardObject*>(object);
  if (!self->state || !*self->state) {
    raise_error("The shard is not open", 1);
    return nullptr;
  }
  return *self->state;
}

// Opens the shard into a fresh state and installs that only after everything has been read.
// Calling __init__ again therefore replaces the state on success and leaves the earlier one in
// place on failure, while searches already running keep the state they started with.
int Shard_init(PyObject* object, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<ShardObject*>(object);
  static const char* keywords[] = {"dir", "name", nullptr};
  PathArg dir, name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&", const_cast<char**>(keywords), convert_path,
                                   &dir, convert_path, &name))
    return -1;
  auto state = std::make_shared<ShardState>();
  if (!read_without_gil([&] {
        // One read lock spans both reads, so that the index and the whole's figures belong
        // together.
        CollectionReadLock reading(dir.c_str(), name.c_str());
        state->index = std::make_unique<CollectionIndex>(dir.c_str(), name.c_str());
        state->whole = read_shard_statistics(dir.c_str(), name.c_str());
      }))
    return -1;
  // Back under the GIL here. The holder is allocated on the first success only; later calls assign
  // into it.
  if (!self->state) self->state = new std::shared_ptr<ShardState>;
  *self->state = std::move(state);
  return 0;
}

// An object whose __init__ failed or never ran has a null state, which delete accepts. The index
// itself goes away with the last shared pointer to it.
void Shard_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<ShardObject*>(object);
  delete self->state;
  self->state = nullptr;
  Py_TYPE(object)->tp_free(object);
}

// Whether the collection's queries, and so the messages quoting them, are
// in UTF-8.
bool utf8_rule(const CollectionIndex& index) { return index.word_rule() != WordRule::latin1; }

// Takes bytes only, never str, and copies them with their length, so zero bytes survive and the
// copy can be read without the GIL.
bool bytes_arg(PyObject* arg, std::string* out) {
  if (!PyBytes_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "the query must be bytes");
    return false;
  }
  out->assign(PyBytes_AS_STRING(arg), static_cast<size_t>(PyBytes_GET_SIZE(arg)));
  return true;
}

// The phrases' documents of a dict {key bytes: documents}, or none for None.
bool phrase_counts(PyObject* dict, std::unordered_map<std::string, uint32_t>* out) {
  // An omitted argument and None both leave the map empty and count as success.
  if (!dict || dict == Py_None) return true;
  if (!PyDict_Check(dict)) {
    PyErr_SetString(PyExc_TypeError, "phrases must be a dict of bytes to int");
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t at = 0;
  while (PyDict_Next(dict, &at, &key, &value)) {
    std::string phrase;
    if (!bytes_arg(key, &phrase)) return false;
    // A failed conversion returns a value that could also be a number, so only the pending
    // exception tells the two apart.
    const unsigned long documents = PyLong_AsUnsignedLong(value);
    if (PyErr_Occurred()) return false;
    (*out)[phrase] = static_cast<uint32_t>(documents);
  }
  return true;
}

// Ranks this one shard with the whole's figures. The mean length and the phrase counts have to
// come from the caller, since one shard cannot work them out; f_search_shards sums them itself.
PyObject* Shard_search(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"text", "k", "ranking", "k1", "b", "average_words", "phrases", nullptr};
  PyObject* text_arg = nullptr;
  Py_ssize_t k = 10;
  const char* ranking = "cosine";
  double k1 = 1.2, b = 0.75, average_words = 0;
  PyObject* phrases_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "On|sdddO:search", const_cast<char**>(keywords), &text_arg,
                                   &k, &ranking, &k1, &b, &average_words, &phrases_arg))
    return nullptr;
  auto state = shard_state(object);
  std::string text;
  if (!state || !bytes_arg(text_arg, &text)) return nullptr;
  if (k < 1) {
    PyErr_SetString(PyExc_ValueError, "k must be at least 1");
    return nullptr;
  }
  RankingOptions options;
  std::unordered_map<std::string, uint32_t> phrases;
  if (!ranking_options(ranking, k1, b, &options) || !phrase_counts(phrases_arg, &phrases)) return nullptr;
  std::vector<RankedResult> found;
  // Holds bare pointers into the state and the local map, both of which outlive the search. An
  // empty dict still passes a map, whereas None or no argument passes null.
  const GlobalTermStatistics whole{state->whole.num_of_docs, state->whole.fcnt.data(), average_words,
                                   phrases_arg && phrases_arg != Py_None ? &phrases : nullptr};
  if (!search_without_gil([&] {
        found = ranked_search(*state->index, text, static_cast<size_t>(k), options, &whole);
      }, utf8_rule(*state->index)))
    return nullptr;
  return list_of(found, [](const RankedResult& r) { return Py_BuildValue("(Id)", r.document, r.score); });
}

// (N, the total of L_d) of the shard, from its ".invf.lengths".
PyObject* Shard_words(PyObject* object, PyObject*) {
  auto state = shard_state(object);
  if (!state) return nullptr;
  uint32_t documents = 0;
  uint64_t total = 0;
  if (!read_without_gil([&] {
        // Both figures are copied out inside the call, so nothing but plain numbers is used once
        // the GIL is back.
        const DocumentWords& words = state->index->document_words();
        documents = words.num_of_docs();
        total = words.total_words();
      }))
    return nullptr;
  // The K format reads an unsigned long long from the variable arguments, so the cast makes the
  // width match on platforms where uint64_t is another type.
  return Py_BuildValue("(IK)", documents, static_cast<unsigned long long>(total));
}

// {phrase key: documents of the shard holding it} for the query's phrases.
PyObject* Shard_phrase_documents(PyObject* object, PyObject* arg) {
  auto state = shard_state(object);
  std::string text;
  if (!state || !bytes_arg(arg, &text)) return nullptr;
  std::unordered_map<std::string, uint32_t> found;
  if (!search_without_gil([&] { found = phrase_documents(*state->index, text); }, utf8_rule(*state->index)))
    return nullptr;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& [key, documents] : found) {
    PyObject* k = PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
    // The value is made only if the key was, so the single test for a null value below covers both
    // failures.
    PyObject* v = k ? PyLong_FromUnsignedLong(documents) : nullptr;
    if (!v || PyDict_SetItem(dict, k, v) < 0) {
      Py_XDECREF(k);
      Py_XDECREF(v);
      Py_DECREF(dict);
      return nullptr;
    }
    // PyDict_SetItem takes references of its own, so ours are dropped after a success as well as
    // on the error path.
    Py_DECREF(k);
    Py_DECREF(v);
  }
  return dict;
}

PyObject* Shard_lookup(PyObject* object, PyObject* arg) {
  auto state = shard_state(object);
  std::string word;
  if (!state || !bytes_arg(arg, &word)) return nullptr;
  word_entry found{};
  bool present = false;
  if (!read_without_gil([&] { present = state->index->lookup(word, &found); })) return nullptr;
  if (!present) Py_RETURN_NONE;
  // The ordinal found is the shard's own and serves as index into the whole's arrays. If it is 2
  // and whole.ordinal[2] is 7, the result is 7 with fcnt[2] and wcnt[2].
  const ShardStatistics& whole = state->whole;
  return Py_BuildValue("(III)", whole.ordinal[found.ordinal], whole.fcnt[found.ordinal],
                       whole.wcnt[found.ordinal]);
}

// Threads that search the shards of one query together with the caller.
// Made on first use and never ended (a thread still joinable at exit would
// end the process); a process forked from this one makes its own.
class SearchPool {
 public:
  static SearchPool& get() {
    static std::mutex made_lock;
    static SearchPool* pool = nullptr;
    std::lock_guard<std::mutex> hold(made_lock);
    // A forked child inherits the pool's memory but not its threads, so the changed process id
    // makes it start a new pool. The old one is left as it is, since its locks may have been held
    // at the fork.
    if (!pool || pool->pid_ != ::getpid()) pool = new SearchPool;
    return *pool;
  }

  // Runs work(i) for i = 0 .. n - 1, the calling thread taking its share;
  // returns once every one has ended. One job at a time.
  void run(size_t n, const std::function<void(size_t)>& work) {
    // The fields below describe a single job, so a second caller waits here until the first has
    // finished. n must be at least 1, because n - 1 is unsigned.
    std::lock_guard<std::mutex> one_job(job_lock_);
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The caller works too, so n - 1 helpers are enough: 4 items on 8 cores ask for min(3, 7) =
      // 3 threads.
      grow(std::min<size_t>(n - 1, max_threads()));
      work_ = &work;
      n_ = n;
      next_ = finished_ = 0;
    }
    // A thread that is not yet waiting misses this call without harm, as it tests for untaken
    // items before it sleeps.
    wake_.notify_all();
    std::unique_lock<std::mutex> hold(lock_);
    take_turns(hold);
    // No item being left to take does not mean all have ended, since helpers may still be running
    // theirs. Returning early would destroy the work function and the data it refers to under
    // them.
    done_.wait(hold, [&] { return finished_ == n_; });
    work_ = nullptr;
  }

 private:
  SearchPool() : pid_(::getpid()) {}

  // Leaves one core to the caller and stops at 31: 8 cores give 7, 64 give 31. An unknown count is
  // reported as 0 and gives 1, as a single core does.
  static size_t max_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(cores - 1, 31u) : 1;
  }

  // Called with lock_ held, so new threads block until run releases it. The pool only grows; a
  // smaller job later leaves the extra threads waiting.
  void grow(size_t count) {
    while (threads_ < count) {
      std::thread([this] {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
          wake_.wait(hold, [&] { return work_ && next_ < n_; });
          take_turns(hold);
        }
      }).detach();
      threads_++;
    }
  }

  // Runs the job's items still untaken, one at a time, with the lock
  // dropped while each runs.
  void take_turns(std::unique_lock<std::mutex>& hold) {
    // Entered and left with the lock held. The condition is tested again after each item, because
    // other threads may have taken the rest meanwhile.
    while (work_ && next_ < n_) {
      // Claiming the index under the lock gives each item to exactly one thread.
      const size_t i = next_++;
      const std::function<void(size_t)>& work = *work_;
      hold.unlock();
      // The work must not throw: an exception leaving a detached thread would end the process. The
      // work passed by f_search_shards catches everything.
      work(i);
      hold.lock();
      // Counted only after the item has ended, so whichever thread finishes last wakes the caller.
      if (++finished_ == n_) done_.notify_all();
    }
  }

  const pid_t pid_;
  std::mutex job_lock_;
  std::mutex lock_;  // over everything below
  std::condition_variable wake_, done_;
  const std::function<void(size_t)>* work_ = nullptr;
  size_t n_ = 0, next_ = 0, finished_ = 0, threads_ = 0;
};

// _search_shards(shards, offsets, query, k, ranking, k1, b): the k best
// (document, score) pairs of the shards together, documents shifted by
// their shard's offset; by score, then the smaller document. The whole's
// mean L_d and its documents of each phrase are summed over the shards.
PyObject* f_search_shards(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"shards", "offsets", "query", "k", "ranking", "k1", "b", nullptr};
  PyObject *shard_list = nullptr, *offset_list = nullptr, *text_arg = nullptr;
  Py_ssize_t k = 10;
  const char* ranking = "cosine";
  double k1 = 1.2, b = 0.75;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOn|sdd:_search_shards", const_cast<char**>(keywords),
                                   &shard_list, &offset_list, &text_arg, &k, &ranking, &k1, &b))
    return nullptr;
  std::string text;
  if (!bytes_arg(text_arg, &text)) return nullptr;
  if (k < 1) {
    PyErr_SetString(PyExc_ValueError, "k must be at least 1");
    return nullptr;
  }
  RankingOptions options;
  if (!ranking_options(ranking, k1, b, &options)) return nullptr;
  // The items read from these sequences are borrowed, so both sequences are held until the loop
  // below is done with them.
  PyObject* shard_seq = PySequence_Fast(shard_list, "the shards must be a sequence");
  if (!shard_seq) return nullptr;
  PyObject* offset_seq = PySequence_Fast(offset_list, "the offsets must be a sequence");
  if (!offset_seq) {
    Py_DECREF(shard_seq);
    return nullptr;
  }
  std::vector<std::shared_ptr<ShardState>> shards;
  std::vector<uint32_t> offsets;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(shard_seq);
  bool ok = PySequence_Fast_GET_SIZE(offset_seq) == n;
  if (!ok) PyErr_SetString(PyExc_ValueError, "one offset a shard");
  for (Py_ssize_t i = 0; ok && i < n; i++) {
    PyObject* shard = PySequence_Fast_GET_ITEM(shard_seq, i);
    // Has to come before shard_state, which casts the object without checking it.
    if (!PyObject_TypeCheck(shard, &ShardType)) {
      PyErr_SetString(PyExc_TypeError, "the shards must be _Shard objects");
      ok = false;
      break;
    }
    auto state = shard_state(shard);
    unsigned long offset = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(offset_seq, i));
    ok = state && !PyErr_Occurred();
    if (ok) {
      // The states are held from here on, so the search no longer depends on the Python list or
      // its objects.
      shards.push_back(std::move(state));
      offsets.push_back(static_cast<uint32_t>(offset));
    }
  }
  Py_DECREF(shard_seq);
  Py_DECREF(offset_seq);
  if (!ok) return nullptr;

  // One slot a shard for results and failures, sized beforehand, so the threads write side by side
  // without a lock.
  std::vector<std::vector<RankedResult>> found(shards.size());
  std::vector<std::exception_ptr> failed(shards.size());
  std::vector<RankedResult> best;
  if (!search_without_gil([&] {
        // The whole's figures that no shard holds alone.
        std::unordered_map<std::string, uint32_t> phrases;
        double average_words = 0;
        if (!shards.empty()) {
          uint64_t total = 0;
          for (const auto& shard : shards) {
            // Only BM25 uses the mean length, so a cosine search skips the document lengths and
            // leaves the total at 0.
            if (options.ranking == Ranking::bm25) total += shard->index->document_words().total_words();
            for (const auto& [key, documents] : phrase_documents(*shard->index, text)) phrases[key] += documents;
          }
          // This is the document count of the whole collection, not of the first shard. Shard
          // totals of 3000 and 5000 words with N = 40 give a mean of 200; N = 0 leaves it at 0.
          const uint32_t N = shards[0]->whole.num_of_docs;
          if (N > 0) average_words = static_cast<double>(total) / N;
        }
        auto work = [&](size_t i) {
          QuietErrors quiet;
          try {
            const GlobalTermStatistics whole{shards[i]->whole.num_of_docs, shards[i]->whole.fcnt.data(),
                                             average_words, &phrases};
            // Each shard is asked for the full k, because all of the k best may lie in a single
            // shard.
            found[i] = ranked_search(*shards[i]->index, text, static_cast<size_t>(k), options, &whole);
          } catch (...) {
            failed[i] = std::current_exception();
          }
        };
        // A single shard is searched on the calling thread, without waiting for the pool.
        if (shards.size() > 1) SearchPool::get().run(shards.size(), work);
        else if (!shards.empty()) work(0);
        // Failures are raised again on the calling thread, where search_without_gil can turn a
        // QueryError into ValueError. If several shards failed, the first in list order is
        // reported.
        for (const auto& f : failed)
          if (f) std::rethrow_exception(f);
        for (size_t i = 0; i < found.size(); i++)
          for (const RankedResult& r : found[i]) best.push_back({r.document + offsets[i], r.score});
        // Breaking ties by document makes the order independent of how the results were gathered.
        // With k = 2, (105, 0.8), (7, 0.8) and (3, 0.5) give 7, then 105.
        auto better = [](const RankedResult& a, const RankedResult& b) {
          return a.score > b.score || (a.score == b.score && a.document < b.document);
        };
        // Fewer than k results are all kept, and partial_sort never reaches past the end.
        const size_t keep = std::min(best.size(), static_cast<size_t>(k));
        std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(keep), best.end(),
                          better);
        best.resize(keep);
      }, !shards.empty() && utf8_rule(*shards[0]->index)))
    return nullptr;
  return list_of(best, [](const RankedResult& r) { return Py_BuildValue("(Id)", r.document, r.score); });
}

// Functions taking keywords have three parameters, unlike PyCFunction, hence the casts; the
// METH_KEYWORDS flag makes Python call them with all three.
PyMethodDef shard_methods[] = {
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Shard_search)),
     METH_VARARGS | METH_KEYWORDS,
     "search(text, k, ranking=\"cosine\", k1=1.2, b=0.75, average_words=0.0, phrases=None)\n\n"
     "The shard's k best (document, score) pairs under the whole's idf;\n"
     "documents are the shard's own numbers. average_words is the whole's mean\n"
     "document length in index words for BM25 (0: the shard's own), phrases\n"
     "the whole's documents of the query's phrases (phrase_documents summed)."},
    {"words", Shard_words, METH_NOARGS,
     "words()\n\n(N, the total of the documents' lengths in index words) of the shard."},
    {"phrase_documents", Shard_phrase_documents, METH_O,
     "phrase_documents(text)\n\n{key: documents of the shard} for the phrases of several words in text."},
    {"lookup", Shard_lookup, METH_O,
     "lookup(word)\n\n(ordinal, documents, occurrences) of the word's stem in the whole, or None\n"
     "when the shard lacks it."},
    {nullptr, nullptr, 0, nullptr},
};

// An intSet of the integers of a sequence.
PyObject* f_intset_of(PyObject*, PyObject* arg) {
  PyObject* sequence = PySequence_Fast(arg, "the values must be a sequence of integers");
  if (!sequence) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
  // An empty sequence still asks for one byte, so that a null result can only mean failure.
  auto* values = static_cast<int32_t*>(Xmalloc(n == 0 ? 1 : static_cast<size_t>(n) * sizeof(int32_t)));
  if (!values) {
    Py_DECREF(sequence);
    return PyErr_NoMemory();
  }
  for (Py_ssize_t i = 0; i < n; i++) {
    long v = PyLong_AsLong(PySequence_Fast_GET_ITEM(sequence, i));
    // -1 is a legal value as well as the error mark, so it counts as an error only with an
    // exception pending. A value outside 32 bits has none yet and gets OverflowError.
    if ((v == -1 && PyErr_Occurred()) || v < INT32_MIN || v > INT32_MAX) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, "a value does not fit an intSet");
      Xfree(values);
      Py_DECREF(sequence);
      return nullptr;
    }
    values[i] = static_cast<int32_t>(v);
  }
  Py_DECREF(sequence);
  // The array is handed on here and not freed, unlike on the error path above.
  return intSet_fromarray(values, n);
}

PyMethodDef shard_functions[] = {
    {"_search_shards", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f_search_shards)),
     METH_VARARGS | METH_KEYWORDS,
     "_search_shards(shards, offsets, query, k, ranking=\"cosine\", k1=1.2, b=0.75)\n--\n\n"
     "The k best (document, score) pairs of the _Shard objects `shards`\n"
     "searched together, each shard's documents shifted by its offset."},
    {"_intset_of", f_intset_of, METH_O, "_intset_of(values)\n--\n\nAn intSet of the integers `values`."},
    {"_merge_shard_counts", f_merge_shard_counts, METH_VARARGS,
     "_merge_shard_counts(dir, shards)\n--\n\n"
     "Merges the stem counts of the collections `shards` in `dir` and gives\n"
     "each its file of the whole's figures."},
    {"_reweight_shard", f_reweight_shard, METH_VARARGS,
     "_reweight_shard(dir, shard)\n--\n\n"
     "Writes the weights and skips of `shard` again with the whole's figures."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_shard_functions(PyObject* module) {
  // The type is static, so adding it to a module a second time must not set it up again.
  if (!(ShardType.tp_flags & Py_TPFLAGS_READY)) {
    ShardType.tp_name = "qvindexer._Shard";
    ShardType.tp_basicsize = sizeof(ShardObject);
    ShardType.tp_flags = Py_TPFLAGS_DEFAULT;
    ShardType.tp_doc = "_Shard(dir, name)\n\nOne shard's index, searched with the whole's figures.";
    ShardType.tp_init = Shard_init;
    ShardType.tp_new = PyType_GenericNew;
    ShardType.tp_dealloc = Shard_dealloc;
    ShardType.tp_methods = shard_methods;
    if (PyType_Ready(&ShardType) < 0) return -1;
  }
  // PyModule_AddObject takes over a reference only on success. This one is for the module, and is
  // dropped by hand on failure.
  Py_INCREF(&ShardType);
  if (PyModule_AddObject(module, "_Shard", reinterpret_cast<PyObject*>(&ShardType)) < 0) {
    Py_DECREF(&ShardType);
    return -1;
  }
  for (PyMethodDef* f = shard_functions; f->ml_name; f++) {
    // The function object keeps a pointer to its table entry, so the table has to be static.
    PyObject* function = PyCFunction_New(f, nullptr);
    if (!function || PyModule_AddObject(module, f->ml_name, function) < 0) {
      Py_XDECREF(function);
      return -1;
    }
  }
  return 0;
}

}  // namespace qv::py
