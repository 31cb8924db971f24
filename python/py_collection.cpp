// qvindexer.Collection(dir, name): the documents of the collection `name`
// in `dir`, decoded on demand. len() is the number of documents,
// document(n) the bytes of document n (from 1), and iterating gives the
// pairs (n, bytes) in order; lookup, postings, search and boolean query its
// index. Decoding and searching run without the GIL, so threads may read
// one collection at once; a damaged file raises qvindexer.Error.
#include "python/py_collection.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "lib/messages.h"
#include "lib/xmalloc.h"
#include "python/py_common.h"
#include "python/py_search.h"
#include "src/query/boolean_query.h"
#include "src/query/collection_index.h"
#include "src/query/phrase.h"
#include "src/query/prefix_keys.h"
#include "src/query/query_terms.h"
#include "src/collection/publication.h"
#include "src/query/query_terms.h"
#include "src/query/search.h"
#include "src/query/snippet.h"
#include "src/text/text_reader.h"

namespace qv::py {

namespace {

// What one opening of a collection holds. Calls share it through a
// shared_ptr taken while they hold the GIL, so a second __init__ (which
// installs a new state) never frees a reader that another thread is
// decoding with.
struct CollectionState {
  // Both must be set before open(), which builds the lock, the word rule's path, the reader and
  // the index from them.
  std::string dir, name;
  std::unique_ptr<TextReader> reader;
  // Read from the collection's own word rule file by open(); the initial value stands only until
  // then.
  WordRule rule = WordRule::latin1;  // how its queries are read

  // Opens the text and the index together, under the collection's read
  // lock, so that both are of one build even while another replaces it.
  // A collection whose index cannot be opened still reads its documents:
  // the index's failure is raised by the calls that need it.
  void open() {
    CollectionReadLock reading(dir, name);
    // A failure here or in the reader's constructor leaves open() as an exception, so the whole
    // opening fails; only the index's failure is put aside.
    rule = read_word_rule(dir + "/" + name + WORDRULE_SUFFIX);
    reader = std::make_unique<TextReader>(dir, name);
    try {
      index_ = std::make_unique<CollectionIndex>(dir, name);
    } catch (const FatalExit& e) {
      // The copy outlives the catch block, so index() can throw the same failure again on every
      // later call. Other exceptions, such as std::bad_alloc, are not kept and make open() fail.
      index_error_ = std::make_unique<FatalExit>(e);
    }
  }

  // Throws the kept FatalExit when the index did not open. Callers therefore call it inside the
  // work they hand to read_without_gil or search_without_gil, so that the exception becomes a
  // Python error and never unwinds through the interpreter's C code.
  CollectionIndex& index() {
    if (!index_) throw *index_error_;
    return *index_;
  }

 private:
  std::unique_ptr<CollectionIndex> index_;
  std::unique_ptr<FatalExit> index_error_;  // when index_ is null
};

using StatePtr = std::shared_ptr<CollectionState>;

// The Python object is raw memory from the type's allocator, for which no C++ constructor runs.
// That is why it holds a plain pointer to a heap-made shared_ptr: zeroed memory is then a valid
// unopened state.
struct CollectionObject {
  PyObject_HEAD
  StatePtr* state;  // null until __init__ succeeds
};

// Holds the collection object and not its state, so each step of the iteration looks up the state
// installed at that moment.
struct CollectionIterObject {
  PyObject_HEAD
  CollectionObject* collection;  // a reference
  // The number of the document to give next, starting at 1; 0 can only mean that the counter
  // wrapped round after 4294967295.
  uint32_t next;
};

// Static types, as the binding's other type: the object headers here, the
// slots in ready_types().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject CollectionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CollectionIterType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The collection's state, or null with the error set.
StatePtr open_state(PyObject* object) {
  auto* self = reinterpret_cast<CollectionObject*>(object);
  // An object whose __init__ never ran or failed, for example one made by __new__ alone, ends up
  // here instead of at a null dereference.
  if (!self->state || !*self->state) {
    raise_error("The collection is not open", 1);
    return nullptr;
  }
  // Returns a copy of the shared_ptr, taken under the GIL; the caller keeps it for the whole call,
  // including the part that runs without the GIL.
  return *self->state;
}

// Opens the new state completely before it touches the object, so a failed second __init__ leaves
// the collection as it was. A successful one swaps the state, and the old one is freed once the
// last call still holding it returns.
int Collection_init(PyObject* object, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<CollectionObject*>(object);
  static const char* keywords[] = {"dir", "name", nullptr};
  // Each PathArg owns the bytes object that convert_path stores in it and releases it on every
  // return. The names are copied into the state below, so they do not depend on these objects
  // afterwards.
  PathArg dir, name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&", const_cast<char**>(keywords), convert_path,
                                   &dir, convert_path, &name))
    return -1;
  auto state = std::make_shared<CollectionState>();
  state->dir = dir.c_str();
  state->name = name.c_str();
  // Opening reads files, so other Python threads may run meanwhile; the new state is not yet
  // visible to them.
  if (!read_without_gil([&] { state->open(); })) return -1;
  // Allocated on the first success only; later calls assign through the same pointer.
  if (!self->state) self->state = new StatePtr;
  *self->state = std::move(state);
  return 0;
}

// Drops only this object's share of the state. The pointer is null when __init__ never succeeded,
// and deleting null does nothing.
void Collection_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<CollectionObject*>(object);
  delete self->state;
  self->state = nullptr;
  // Goes through the object's actual type, because the type may be subclassed and a Python
  // subclass can use another allocator than the base.
  Py_TYPE(object)->tp_free(object);
}

// Counts the documents of the text reader, so it works even when the index could not be opened.
// The result -1 tells the interpreter that an error is set.
Py_ssize_t Collection_len(PyObject* object) {
  StatePtr state = open_state(object);
  return state ? static_cast<Py_ssize_t>(state->reader->documents()) : -1;
}

// Document n as bytes, or null with the error set. Each thread decodes
// into a buffer of its own that it keeps, so that reading many documents
// allocates (and clears) no buffer per document.
PyObject* read_document(const TextReader& reader, uint32_t n) {
  // The lambda below can use this buffer without capturing it because without_gil runs the work on
  // the calling thread; work moved to another thread would fill that thread's buffer instead.
  thread_local std::string text;
  if (!read_without_gil([&] { reader.document(n, &text); })) return nullptr;
  // Copies the text with the GIL held again, which creating a Python object requires. If this
  // fails, the null is returned after the buffer has been looked after.
  PyObject* bytes = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  // A huge document's buffer is not kept for the thread's life.
  if (text.capacity() > (size_t{16} << 20)) std::string().swap(text);
  return bytes;
}

// The document number `arg` of `reader`, or 0 with the error set
// (IndexError outside 1..documents).
uint32_t document_number(const TextReader& reader, PyObject* arg) {
  // Accepts an int or an object with __index__; a float or a str gets TypeError.
  PyObject* index = PyNumber_Index(arg);
  if (!index) return 0;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // The value -1 is also the error mark, so the error indicator decides. A number too large for
  // long long returns -1 with overflow set and no error, and falls through to the range check.
  if (n == -1 && PyErr_Occurred()) return 0;
  // With 5 documents, 1 to 5 pass, while 0, 6, -1 and 2**70 all raise IndexError; negative numbers
  // do not count from the end.
  if (overflow || n < 1 || n > static_cast<long long>(reader.documents())) {
    PyErr_Format(PyExc_IndexError, "document number out of range 1..%u", reader.documents());
    return 0;
  }
  return static_cast<uint32_t>(n);
}

// Document numbers start at 1, so the 0 from document_number can serve as the mark that an error
// is already set.
PyObject* Collection_document(PyObject* object, PyObject* arg) {
  StatePtr state = open_state(object);
  if (!state) return nullptr;
  const uint32_t n = document_number(*state->reader, arg);
  return n ? read_document(*state->reader, n) : nullptr;
}

// A query: bytes as they are; a str in UTF-8 for a collection of a UTF-8
// rule, and for a Latin-1 one in Latin-1 when it fits (the collection's own
// byte set) and in UTF-8 otherwise (*utf8 set whenever it is UTF-8).
bool query_bytes(PyObject* arg, WordRule rule, std::string* out, bool* utf8 = nullptr) {
  if (utf8) *utf8 = false;
  if (PyBytes_Check(arg)) {
    // The length is passed along, so a query containing zero bytes is taken whole; bytes are not
    // checked against the collection's encoding.
    out->assign(PyBytes_AS_STRING(arg), static_cast<size_t>(PyBytes_GET_SIZE(arg)));
    return true;
  }
  if (!PyUnicode_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "the query must be str or bytes");
    return false;
  }
  // For a Latin-1 collection "café" becomes 4 bytes with é as one byte, while a text containing
  // "€" has no Latin-1 form and goes on to UTF-8, where that character takes 3 bytes. For the
  // other rules the null here is no failure, only the way into the same branch.
  PyObject* encoded = rule == WordRule::latin1 ? PyUnicode_AsLatin1String(arg) : nullptr;
  if (!encoded) {
    // Drops the encoding error left by the Latin-1 attempt; otherwise a successful call would
    // return with an exception set.
    PyErr_Clear();
    encoded = PyUnicode_AsUTF8String(arg);
    // A str with a lone surrogate has no UTF-8 form either, and that error is the one the caller
    // sees.
    if (!encoded) return false;
    if (utf8) *utf8 = true;
  }
  out->assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return true;
}

// Whether a message quoting the query is to be read as UTF-8: the query
// was given as UTF-8 (`utf8` from query_bytes), or the collection's words
// are.
bool quoted_in_utf8(const CollectionState& state, bool utf8) {
  return utf8 || state.rule != WordRule::latin1;
}

// Looks the word up without the GIL and builds the tuple after it is back. An absent word is not
// an error and gives None.
PyObject* Collection_lookup(PyObject* object, PyObject* arg) {
  StatePtr state = open_state(object);
  if (!state) return nullptr;
  std::string word;
  if (!query_bytes(arg, state->rule, &word)) return nullptr;
  word_entry found{};
  bool present = false;
  if (!read_without_gil([&] { present = state->index().lookup(word, &found); })) return nullptr;
  if (!present) Py_RETURN_NONE;
  return Py_BuildValue("(III)", found.ordinal, found.documents, found.occurrences);
}

// Collects the whole postings list without the GIL and then turns it into Python tuples with it,
// so the native work touches no Python object.
PyObject* Collection_postings(PyObject* object, PyObject* arg) {
  StatePtr state = open_state(object);
  if (!state) return nullptr;
  std::string word;
  if (!query_bytes(arg, state->rule, &word)) return nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> list;
  if (!read_without_gil([&] { list = state->index().postings(word); })) return nullptr;
  return list_of(list, [](const auto& p) { return Py_BuildValue("(II)", p.first, p.second); });
}

// Works as postings does, but remembers how the query was encoded, because an error message may
// quote it and must be decoded the same way.
PyObject* Collection_phrase(PyObject* object, PyObject* arg) {
  StatePtr state = open_state(object);
  if (!state) return nullptr;
  std::string text;
  bool utf8 = false;
  if (!query_bytes(arg, state->rule, &text, &utf8)) return nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> list;
  if (!search_without_gil([&] { list = phrase_postings(state->index(), text); },
                          quoted_in_utf8(*state, utf8)))
    return nullptr;
  return list_of(list, [](const auto& p) { return Py_BuildValue("(II)", p.first, p.second); });
}

// An integer argument of at least 1 into *out, capped at `most`; false
// with ValueError ("NAME must be at least 1") or TypeError set otherwise.
bool positive_count(PyObject* arg, const char* name, size_t most, size_t* out) {
  PyObject* index = PyNumber_Index(arg);
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // An overflow is no Python error here: its sign is judged below, so that a huge positive number
  // can still be accepted.
  if (v == -1 && !overflow && PyErr_Occurred()) return false;
  // Too far below zero and merely below 1 are both refused. Too far above is capped: with a `most`
  // of 4294967295, both 5000000000 and 2**70 give 4294967295.
  if (overflow < 0 || (!overflow && v < 1)) {
    PyErr_Format(PyExc_ValueError, "%s must be at least 1", name);
    return false;
  }
  *out = overflow > 0 || static_cast<unsigned long long>(v) > most ? most : static_cast<size_t>(v);
  return true;
}

// Checks the ranking options before it looks at the collection, then converts the query and k, and
// only then releases the GIL for the search.
PyObject* Collection_search(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"text", "k", "ranking", "k1", "b", nullptr};
  PyObject* text_arg = nullptr;
  PyObject* k_arg = nullptr;
  const char* ranking = "cosine";
  double k1 = 1.2, b = 0.75;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Osdd:search", const_cast<char**>(keywords),
                                   &text_arg, &k_arg, &ranking, &k1, &b))
    return nullptr;
  RankingOptions options;
  if (!ranking_options(ranking, k1, b, &options)) return nullptr;
  StatePtr state = open_state(object);
  if (!state) return nullptr;
  std::string text;
  bool utf8 = false;
  if (!query_bytes(text_arg, state->rule, &text, &utf8)) return nullptr;
  // Stays at 10 when k is not given; an explicit None is not the same as leaving k out and fails
  // in positive_count with TypeError.
  size_t k = 10;
  // More results than documents is the same as all of them.
  if (k_arg && !positive_count(k_arg, "k", SIZE_MAX, &k)) return nullptr;
  std::vector<RankedResult> found;
  if (!search_without_gil([&] { found = ranked_search(state->index(), text, k, options); },
                          quoted_in_utf8(*state, utf8)))
    return nullptr;
  return list_of(found, [](const RankedResult& r) { return Py_BuildValue("(Id)", r.document, r.score); });
}

// The two marks of snippet(): a tuple or list of two str, into `before`
// and `after` (new references); false with ValueError set otherwise.
bool snippet_marks(PyObject* mark, PyObject** before, PyObject** after) {
  // Only a tuple or a list counts as a pair, so the two-character str "[]" is refused instead of
  // being split into its characters.
  if ((PyTuple_Check(mark) || PyList_Check(mark)) && PySequence_Size(mark) == 2) {
    *before = PySequence_GetItem(mark, 0);
    *after = PySequence_GetItem(mark, 1);
    // On success both references belong to the caller, who must release them on every path.
    if (*before && *after && PyUnicode_Check(*before) && PyUnicode_Check(*after)) return true;
    // After these releases `before` and `after` still hold the old pointers, so a caller that gets
    // false must not use or release them.
    Py_XDECREF(*before);
    Py_XDECREF(*after);
    // An error raised while fetching an item is kept; the general ValueError is for items that
    // were fetched but are not str.
    if (PyErr_Occurred()) return false;
  }
  PyErr_SetString(PyExc_ValueError, "mark must be a pair of str: (before, after)");
  return false;
}

// Finds the window without the GIL, then cuts the document's bytes into plain and marked pieces
// and joins them into one str. The document number, query and width are checked before the marks
// are created, so those early returns have no references to release.
PyObject* Collection_snippet(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"n", "query", "width", "mark", nullptr};
  PyObject* n_arg = nullptr;
  PyObject* query_arg = nullptr;
  PyObject* width_arg = nullptr;
  PyObject* mark_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:snippet", const_cast<char**>(keywords), &n_arg,
                                   &query_arg, &width_arg, &mark_arg))
    return nullptr;
  StatePtr state = open_state(object);
  if (!state) return nullptr;
  const uint32_t n = document_number(*state->reader, n_arg);
  if (!n) return nullptr;
  std::string query;
  bool utf8 = false;
  if (!query_bytes(query_arg, state->rule, &query, &utf8)) return nullptr;
  size_t width = 160;
  if (width_arg && !positive_count(width_arg, "width", UINT32_MAX, &width)) return nullptr;
  PyObject* before = nullptr;
  PyObject* after = nullptr;
  if (mark_arg) {
    if (!snippet_marks(mark_arg, &before, &after)) return nullptr;
  } else {
    // Made here and not as constants so that default and given marks are both owned references,
    // released by the same code at the end.
    before = PyUnicode_FromString("[");
    after = PyUnicode_FromString("]");
    if (!before || !after) {
      Py_XDECREF(before);
      Py_XDECREF(after);
      return nullptr;
    }
  }

  // The document's bytes stay in this thread's buffer while the pieces are
  // decoded below, with the GIL.
  thread_local std::string text;
  // Its ranges are byte offsets into `text`, so `text` must stay unchanged until the last piece is
  // decoded.
  SnippetWindow window;
  // Reading the document and searching it run as one piece of work. It needs the index, so a
  // collection whose index did not open raises that failure here although its documents can be
  // read.
  if (!search_without_gil(
          [&] {
            state->reader->document(n, &text);
            find_snippet(state->index(), text, query, width, &window);
          },
          quoted_in_utf8(*state, utf8))) {
    Py_DECREF(before);
    Py_DECREF(after);
    return nullptr;
  }
  // The document is decoded by the collection's rule, whatever encoding the query came in; `utf8`
  // concerns only messages that quote the query.
  const bool latin1 = state->rule == WordRule::latin1;
  auto decode = [&](size_t begin, size_t end) {
    const char* p = text.data() + begin;
    const auto size = static_cast<Py_ssize_t>(end - begin);
    // Document bytes that are not valid UTF-8 become replacement characters instead of failing the
    // whole snippet; in Latin-1 every byte is a character.
    return latin1 ? PyUnicode_DecodeLatin1(p, size, nullptr) : PyUnicode_DecodeUTF8(p, size, "replace");
  };
  PyObject* result = nullptr;
  PyObject* parts = PyList_New(0);
  bool ok = parts != nullptr;
  // Once a step fails, `ok` stays false and later calls append nothing but still release what they
  // own. The list takes its own reference to each part, so a decoded piece is released here, while
  // the marks are used again and stay with the function.
  auto add = [&](PyObject* part, bool owned) {
    if (ok) ok = part && PyList_Append(parts, part) == 0;
    if (owned) Py_XDECREF(part);
  };
  // Start of the text not yet copied. With shown 10..40 and one marked word 15..20, the parts are
  // bytes 10..15, the mark before, 15..20, the mark after, and 20..40. This needs the marked
  // ranges to be ascending, without overlap and inside the shown one.
  size_t at = window.shown.begin;
  for (const SnippetRange& word : window.marked) {
    add(decode(at, word.begin), true);
    add(before, false);
    add(decode(word.begin, word.end), true);
    add(after, false);
    at = word.end;
  }
  // The rest after the last marked word, or the whole window when nothing was marked.
  add(decode(at, window.shown.end), true);
  if (ok) {
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    if (empty) {
      result = PyUnicode_Join(empty, parts);
      Py_DECREF(empty);
    }
  }
  Py_XDECREF(parts);
  Py_DECREF(before);
  Py_DECREF(after);
  // The pieces are Python objects of their own by now, so a buffer that has grown beyond 16 MiB
  // can be given back.
  if (text.capacity() > (size_t{16} << 20)) std::string().swap(text);
  return result;
}

// Raises ValueError for a malformed boolean query, with the fault's
// position (in characters of the caller's str) as its attribute position.
void raise_query_error(const BooleanQueryError& e, const std::string& query, bool utf8) {
  // The parser counts bytes. That is already right for bytes and Latin-1 queries, where one byte
  // is one character.
  size_t position = e.position;
  // Counts the bytes before the fault that are not UTF-8 continuation bytes (10xxxxxx), which is
  // one per character. In "é AND )" the parenthesis is at byte 7, but é takes two bytes, so the
  // position reported is 6.
  if (utf8) {
    position = 0;
    for (size_t i = 0; i < e.position && i < query.size(); i++)
      if ((static_cast<unsigned char>(query[i]) & 0xC0) != 0x80) position++;
  }
  const std::string message = e.reason + " at position " + std::to_string(position);
  // Latin-1 maps every byte to a character, so no byte in the reason can make building the message
  // itself fail.
  PyObject* text = PyUnicode_DecodeLatin1(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          nullptr);
  if (!text) return;
  // The exception object is made first and set afterwards, because the position attribute has to
  // be put on the instance.
  PyObject* error = PyObject_CallOneArg(PyExc_ValueError, text);
  Py_DECREF(text);
  if (!error) return;
  PyObject* at = PyLong_FromSize_t(position);
  if (at) {
    PyObject_SetAttrString(error, "position", at);
    Py_DECREF(at);
  }
  // Takes its own reference to the exception, so the one held here is released next.
  PyErr_SetObject(PyExc_ValueError, error);
  Py_DECREF(error);
}

// Runs the query to an ascending list of document numbers and hands it over as an intSet. A
// malformed query and a failed search take separate ways out, since only the first has a position
// to report.
PyObject* Collection_boolean(PyObject* object, PyObject* arg) {
  StatePtr state = open_state(object);
  if (!state) return nullptr;
  std::string query;
  bool utf8 = false;
  if (!query_bytes(arg, state->rule, &query, &utf8)) return nullptr;
  std::vector<uint32_t> docs;
  // Raising ValueError needs the GIL, so the parser's fault is copied out of the work and raised
  // once the GIL is back. The work itself then counts as successful, which is why this must be
  // checked before `docs` is used.
  std::unique_ptr<BooleanQueryError> malformed;
  if (!search_without_gil(
          [&] {
            try {
              docs = boolean_search(state->index(), query);
            } catch (const BooleanQueryError& e) {
              malformed = std::make_unique<BooleanQueryError>(e);
            }
          },
          quoted_in_utf8(*state, utf8)))
    return nullptr;
  if (malformed) {
    raise_query_error(*malformed, query, utf8);
    return nullptr;
  }
  // An intSet holds signed 32-bit values. Testing only the last number relies on the list being
  // ascending: if the largest is at most 2147483647, every cast below keeps its value.
  if (!docs.empty() && docs.back() > static_cast<uint32_t>(INT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "a document number does not fit an intSet");
    return nullptr;
  }
  // Must come from Xmalloc, because the set releases the array with Xfree. An empty result still
  // asks for one byte, so that it does not depend on what a zero-size request returns.
  auto* values = static_cast<int32_t*>(Xmalloc(docs.empty() ? 1 : docs.size() * sizeof(int32_t)));
  if (!values) return PyErr_NoMemory();
  for (size_t i = 0; i < docs.size(); i++) values[i] = static_cast<int32_t>(docs[i]);
  // The array belongs to the callee from here on, even if it fails, so it must not be freed here.
  return intSet_fromarray(values, static_cast<Py_ssize_t>(docs.size()));
}

// Gathers the keys with their counts without the GIL, then builds one tuple per key.
PyObject* Collection_prefix_keys(PyObject* object, PyObject* arg) {
  StatePtr state = open_state(object);
  if (!state) return nullptr;
  std::string prefix;
  bool utf8 = false;
  if (!query_bytes(arg, state->rule, &prefix, &utf8)) return nullptr;
  std::vector<std::pair<std::string, blocked_stem>> keys;
  if (!search_without_gil([&] { keys = prefix_keys(state->index(), prefix); },
                          quoted_in_utf8(*state, utf8)))
    return nullptr;
  return list_of(keys, [](const auto& k) {
    // The key is given with its length, as bytes, so it is neither decoded nor cut at a zero byte.
    // The y# format reads that length as Py_ssize_t because PY_SSIZE_T_CLEAN is defined before
    // Python.h is included.
    return Py_BuildValue("(y#II)", k.first.data(), static_cast<Py_ssize_t>(k.first.size()),
                         k.second.fcnt, k.second.wcnt);
  });
}

// Asks the index and not the text reader, so it raises the index's failure when that did not open,
// and it need not equal len().
PyObject* Collection_get_num_of_docs(PyObject* object, void*) {
  StatePtr state = open_state(object);
  if (!state) return nullptr;
  uint32_t N = 0;
  if (!read_without_gil([&] { N = state->index().num_of_docs(); })) return nullptr;
  return PyLong_FromUnsignedLong(N);
}

// Each call gives a new iterator with its own counter, so several loops over one collection do not
// disturb each other.
PyObject* Collection_iter(PyObject* object) {
  auto* self = reinterpret_cast<CollectionObject*>(object);
  if (!open_state(object)) return nullptr;
  // PyObject_New fills in only the object header; both fields must be set before the iterator is
  // released or returned, since its dealloc reads `collection`.
  auto* it = PyObject_New(CollectionIterObject, &CollectionIterType);
  if (!it) return nullptr;
  // Keeps the collection alive while the iterator exists, even if the caller keeps no other
  // reference to it.
  Py_INCREF(object);
  it->collection = self;
  it->next = 1;
  return reinterpret_cast<PyObject*>(it);
}

void CollectionIter_dealloc(PyObject* object) {
  auto* it = reinterpret_cast<CollectionIterObject*>(object);
  Py_XDECREF(reinterpret_cast<PyObject*>(it->collection));
  // Matches PyObject_New; the type allows no subclasses, so no other allocator comes into play.
  PyObject_Free(object);
}

// Returning null with no error set ends the iteration; null with an error set raises it. After a
// second __init__ of the collection, the next step reads the new state at the same number.
PyObject* CollectionIter_next(PyObject* object) {
  auto* it = reinterpret_cast<CollectionIterObject*>(object);
  CollectionObject* c = it->collection;
  if (!c->state || !*c->state) return nullptr;  // StopIteration
  // This copy keeps the reader alive while read_document works without the GIL.
  StatePtr state = *c->state;
  if (it->next == 0 || it->next > state->reader->documents()) return nullptr;
  // Moves on before decoding, so a damaged document raises its error once and a further next()
  // goes on with the document after it.
  uint32_t n = it->next++;
  PyObject* text = read_document(*state->reader, n);
  if (!text) return nullptr;
  // The N format hands over the reference to `text` instead of adding one, so nothing is left to
  // release here.
  return Py_BuildValue("(IN)", n, text);
}

// The interpreter calls keyword methods with three arguments although the table's type has two;
// the detour through void (*)() lets the cast pass without a function type warning.
PyMethodDef collection_methods[] = {
    {"document", Collection_document, METH_O,
     "document(n)\n\nThe bytes of document n, counted from 1; IndexError outside 1..len()."},
    {"lookup", Collection_lookup, METH_O,
     "lookup(word)\n\n(ordinal, documents, occurrences) of the word's stem, or None when absent.\n"
     "A str is taken as UTF-8 in a collection built with encoding='utf-8';\n"
     "in a Latin-1 one as Latin-1 when it fits, else UTF-8."},
    {"postings", Collection_postings, METH_O,
     "postings(word)\n\nThe (document, count) pairs of the word; [] when absent."},
    {"phrase", Collection_phrase, METH_O,
     "phrase(text)\n\nThe (document, count) pairs of the documents where the index words of\n"
     "`text` stand next to each other in that order, with how often they do\n"
     "(overlapping runs count each); ascending by document, [] when a word is\n"
     "absent. A phrase of two words or more needs the word positions of a\n"
     "build with positions=True: without them it raises ValueError."},
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Collection_search)),
     METH_VARARGS | METH_KEYWORDS,
     "search(text, k=10, ranking=\"cosine\", k1=1.2, b=0.75)\n\n"
     "The k best (document, score) pairs for text, best first, equal scores by\n"
     "document number; [] when nothing matches. text holds words, \"phrases\" in\n"
     "quotes (one term each) and prefixes such as comput* (each key a term).\n"
     "ranking is \"cosine\" (the cosine measure over the document weights) or\n"
     "\"bm25\" (BM25 with k1 and b over the documents' lengths in index words,\n"
     "which qvindexer.add_skips gives a collection built without them).\n"
     "ValueError when k < 1, k1 < 0, b is outside [0, 1], the ranking is\n"
     "another, or a piece cannot be answered (a phrase without positions, a\n"
     "prefix too short or of too many keys)."},
    {"snippet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Collection_snippet)),
     METH_VARARGS | METH_KEYWORDS,
     "snippet(n, query, width=160, mark=(\"[\", \"]\"))\n\n"
     "The piece of document n around the words of query, at most width\n"
     "characters (bytes of a Latin-1 collection, code points of a UTF-8 one)\n"
     "besides the marks: the stretch holding the most distinct query words,\n"
     "then the most of them, then the earliest, cut at word boundaries, each\n"
     "matched word between mark[0] and mark[1]. A query word matches as search\n"
     "finds it (stemmed and folded as the collection was); a \"phrase\"'s words\n"
     "match one by one, a prefix* every word starting with it. Without a\n"
     "matching word, the start of the document. A str, decoded as Latin-1 or\n"
     "UTF-8 (errors replaced) by the collection's encoding. IndexError outside\n"
     "1..len(); ValueError when width < 1, mark is not a pair of str, or a\n"
     "prefix cannot be searched."},
    {"boolean", Collection_boolean, METH_O,
     "boolean(query)\n\nThe intSet of documents satisfying a query of terms, AND, OR, NOT and\n"
     "parentheses (adjacent terms are ANDed; NOT binds tightest, then AND, then\n"
     "OR). A term is a word (every index word of it must be there), a phrase\n"
     "in double quotes (\"new york\": its words next to each other, in order;\n"
     "AND, OR, NOT and parentheses inside are words) or a prefix (comput*: any\n"
     "key of the collection starting with it, see prefix_keys). A malformed\n"
     "query (an unclosed quote among them) raises ValueError with the fault's\n"
     "position; so, without one, does a query the collection cannot answer: a\n"
     "phrase of several words where it has no positions, a prefix too short\n"
     "or standing for more than 1000 keys."},
    {"prefix_keys", Collection_prefix_keys, METH_O,
     "prefix_keys(prefix)\n\nThe (key, documents, occurrences) of every key of the collection\n"
     "starting with `prefix` (the word before a '*', folded as the collection\n"
     "folds its words but not stemmed), in the dictionary's order; key is\n"
     "bytes. With stemming the keys are stems (\"comput\" for \"computer\").\n"
     "ValueError when the prefix is not one word, is shorter than 2\n"
     "characters once folded, or stands for more than 1000 keys."},
    {nullptr, nullptr, 0, nullptr},
};

// Needs only the word rule read at opening, so it answers even when the index failed to open.
// Every rule other than latin1 is reported as utf-8.
PyObject* Collection_get_encoding(PyObject* object, void*) {
  StatePtr state = open_state(object);
  if (!state) return nullptr;
  return PyUnicode_FromString(state->rule == WordRule::latin1 ? "latin-1" : "utf-8");
}

// No entry has a setter, so Python code that assigns to these attributes gets AttributeError.
PyGetSetDef collection_getset[] = {
    {"encoding", Collection_get_encoding, nullptr,
     "The encoding the collection was built with, 'latin-1' or 'utf-8': how\n"
     "its words, and so its queries' words, are found.",
     nullptr},
    {"num_of_docs", Collection_get_num_of_docs, nullptr,
     "N, the documents of the inverted file (paragraphs at level 3), which\n"
     "search and boolean number and NOT complements over.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only the length slot is filled in, so len() works but subscripting such as c[1] does not;
// document(n) is the way to one document.
PySequenceMethods collection_as_sequence = {};

bool ready_types() {
  // PyType_Ready sets this flag, so a repeated call does not fill in the slots of a type already
  // in use.
  if (CollectionType.tp_flags & Py_TPFLAGS_READY) return true;
  CollectionType.tp_name = "qvindexer.Collection";
  CollectionType.tp_basicsize = sizeof(CollectionObject);
  CollectionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  CollectionType.tp_doc =
      "Collection(dir, name)\n\nThe documents of the collection `name` built in `dir`.\n"
      "len() is their number, document(n) the bytes of document n (from 1),\n"
      "and iteration gives (n, bytes) in order. lookup(word) and postings(word)\n"
      "read the inverted file, search(text, k) ranks documents by the cosine\n"
      "measure or BM25, boolean(query) returns the intSet of documents matching\n"
      "AND, OR, NOT and parentheses over words, \"phrases\" and prefixes (comput*),\n"
      "and prefix_keys(prefix) lists the keys a prefix stands for.";
  CollectionType.tp_init = Collection_init;
  // Allocates zeroed memory, which makes `state` null until Collection_init succeeds; open_state
  // and Collection_dealloc rely on that.
  CollectionType.tp_new = PyType_GenericNew;
  CollectionType.tp_dealloc = Collection_dealloc;
  CollectionType.tp_iter = Collection_iter;
  CollectionType.tp_methods = collection_methods;
  CollectionType.tp_getset = collection_getset;
  CollectionType.tp_as_sequence = &collection_as_sequence;
  // Has to be set before PyType_Ready, which looks at the slots present at that time to create
  // methods such as __len__.
  collection_as_sequence.sq_length = Collection_len;
  if (PyType_Ready(&CollectionType) < 0) return false;

  CollectionIterType.tp_name = "qvindexer.CollectionIterator";
  CollectionIterType.tp_basicsize = sizeof(CollectionIterObject);
  // Without the base type flag it cannot be subclassed, and with no tp_new Python code cannot
  // create one directly; iterators come only from Collection_iter, with their fields set.
  CollectionIterType.tp_flags = Py_TPFLAGS_DEFAULT;
  CollectionIterType.tp_dealloc = CollectionIter_dealloc;
  CollectionIterType.tp_iter = PyObject_SelfIter;
  CollectionIterType.tp_iternext = CollectionIter_next;
  return PyType_Ready(&CollectionIterType) == 0;
}

}  // namespace

int add_collection_type(PyObject* module) {
  if (!ready_types()) return -1;
  // PyModule_AddObject takes over a reference only when it succeeds, so one is added first and
  // dropped again on failure.
  Py_INCREF(&CollectionType);
  if (PyModule_AddObject(module, "Collection", reinterpret_cast<PyObject*>(&CollectionType)) < 0) {
    Py_DECREF(&CollectionType);
    return -1;
  }
  return 0;
}

}  // namespace qv::py
