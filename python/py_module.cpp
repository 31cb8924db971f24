// The CPython face of the library: the module qvindexer._qvindexer.
//
// Build calls take a process-wide lock (a build holds process-wide state,
// so a second thread waits for the first) and release the GIL while the
// native work runs. A fatal error inside a command comes back as
// qvindexer.Error with the printed line as `message` and the exit status
// as `status`.
//
// While a build runs, the pipeline reports after every block of source it
// reads; the binding then takes the GIL back for a moment, so that a
// pending signal (Ctrl-C) and the caller's progress callback run. Either
// failing stops the build, which removes its staging area, and the call raises
// that error.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "lib/messages.h"
#include "pipeline/pipeline.h"
#include "src/invert/document_words.h"
#include "python/py_collection.h"
#include "python/py_common.h"
#include "src/collection/build_settings.h"
#include "src/collection/collection_files.h"
#include "src/collection/word_rule.h"

namespace {

using namespace qv::py;

PyObject* f_verbose(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"verbose", nullptr};
  int level;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i", const_cast<char**>(keywords), &level))
    return nullptr;
  qv::setVerbosity(level);
  Py_RETURN_NONE;
}

// The host's side of a build's progress: a callback(done_bytes,
// total_bytes), called at most every kMinInterval and once at the end.
struct HostProgress {
  static constexpr double kMinInterval = 0.1;  // seconds

  PyObject* callback = nullptr;  // borrowed; null for none
  unsigned long long total = 0;  // the source's size, 0 when unknown
  double last_call = -1;         // seconds on the steady clock, -1 before the first
  unsigned long long last_done = 0;
  bool ended = false;

  static double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }

  // A BuildProgress callback; runs without the GIL and throws PythonError
  // to stop the build.
  static void report(void* context, double done) {
    auto* self = static_cast<HostProgress*>(context);
    PyGILState_STATE gil = PyGILState_Ensure();
    bool failed = PyErr_CheckSignals() < 0;
    if (!failed && self->callback) {
      double t = now();
      // Only the end reports the whole total, always and only once.
      bool end = done >= 1.0;
      auto done_bytes = static_cast<unsigned long long>(std::llround(done * self->total));
      if (end) done_bytes = self->total;
      else if (self->total != 0 && done_bytes >= self->total) done_bytes = self->total - 1;
      bool first = self->last_call < 0;
      if ((end && !self->ended) || (!end && first) ||
          (!end && t - self->last_call >= kMinInterval && done_bytes != self->last_done)) {
        self->last_call = t;
        self->last_done = done_bytes;
        self->ended = end;
        PyObject* result = PyObject_CallFunction(self->callback, "KK", done_bytes, self->total);
        failed = !result;
        Py_XDECREF(result);
      }
    }
    release_gil_or_throw(gil, failed);
  }
};

// The word rule that an `encoding` argument names: "latin-1" (the character
// tables' rule) or "utf-8"; the spellings Python's codecs accept for
// them are accepted too.
bool rule_of_encoding(const char* encoding, bool classes, qv::WordRule* rule) {
  std::string e;
  for (const char* c = encoding; *c; c++)
    e += *c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  if (e == "latin-1" || e == "latin1" || e == "iso-8859-1" || e == "iso8859-1") {
    *rule = qv::WordRule::latin1;
    return true;
  }
  if (e == "utf-8" || e == "utf8") {
    *rule = classes ? qv::WordRule::utf8_labels : qv::WordRule::utf8_words;
    return true;
  }
  return false;
}

// A build's `stage` callback: called with the GIL taken back, it returns
// the path of the source to build from, or None; its failure stops the
// build.
struct HostStage {
  PyObject* callback = nullptr;  // borrowed

  std::string operator()(const std::string& area) const {
    PyGILState_STATE gil = PyGILState_Ensure();
    std::string source;
    bool failed = false;
    PyObject* result = PyObject_CallFunction(callback, "O&", PyUnicode_DecodeFSDefault, area.c_str());
    if (!result) {
      failed = true;
    } else if (result != Py_None) {
      PyObject* bytes = nullptr;
      if (PyUnicode_FSConverter(result, &bytes)) {
        source.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
        Py_DECREF(bytes);
      } else {
        failed = true;
      }
    }
    Py_XDECREF(result);
    release_gil_or_throw(gil, failed);
    return source;
  }
};

// The size of the regular file `path`; 0 when it is none.
unsigned long long regular_file_size(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<unsigned long long>(st.st_size);
  return 0;
}

PyObject* build_index(PyObject* args, PyObject* kwargs, bool classes) {
  static const char* index_keywords[] = {"source", "dir", "name", "stem", "encoding", "progress", "stage", "threads", "positions", nullptr};
  static const char* class_keywords[] = {"source", "dir", "name", "encoding", "progress", "stage", "threads", "positions", nullptr};
  PathArg source, dir, name;
  PyObject* source_object = nullptr;
  int stem = 0;
  const char* encoding = "latin-1";
  PyObject* callback = Py_None;
  PyObject* stage = Py_None;
  PyObject* threads_object = Py_None;
  int positions = 0;
  int ok = classes ? PyArg_ParseTupleAndKeywords(args, kwargs, "OO&O&|$sOOOp",
                                                  const_cast<char**>(class_keywords), &source_object,
                                                  convert_path, &dir, convert_path, &name, &encoding,
                                                  &callback, &stage, &threads_object, &positions)
                   : PyArg_ParseTupleAndKeywords(args, kwargs, "OO&O&|i$sOOOp",
                                                  const_cast<char**>(index_keywords), &source_object,
                                                  convert_path, &dir, convert_path, &name, &stem,
                                                  &encoding, &callback, &stage, &threads_object, &positions);
  if (!ok) return nullptr;
  // None: the default of the build (the machine's cores, up to 8).
  unsigned threads = 0;
  if (threads_object != Py_None) {
    if (!PyLong_Check(threads_object) || PyBool_Check(threads_object)) {
      PyErr_SetString(PyExc_TypeError, "threads must be an int or None");
      return nullptr;
    }
    const long n = PyLong_AsLong(threads_object);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 1 || n > 1024) {
      PyErr_SetString(PyExc_ValueError, "threads must be from 1 to 1024");
      return nullptr;
    }
    threads = static_cast<unsigned>(n);
  }
  if (stage != Py_None && !PyCallable_Check(stage)) {
    PyErr_SetString(PyExc_TypeError, "stage must be callable or None");
    return nullptr;
  }
  // The source may be None only when `stage` names it.
  if (source_object == Py_None && stage == Py_None) {
    PyErr_SetString(PyExc_TypeError, "source must be a path");
    return nullptr;
  }
  if (source_object != Py_None && !convert_path(source_object, &source)) return nullptr;
  qv::WordRule rule;
  if (!rule_of_encoding(encoding, classes, &rule)) {
    PyErr_Format(PyExc_ValueError, "unknown encoding '%s': use 'latin-1' or 'utf-8'", encoding);
    return nullptr;
  }
  if (callback != Py_None && !PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
    return nullptr;
  }
  HostProgress host;
  host.callback = callback == Py_None ? nullptr : callback;
  const char* source_path = source.bytes ? source.c_str() : "";
  host.total = regular_file_size(source_path);
  // Installed even without a callback, so that Ctrl-C stops every build.
  qv::BuildProgress progress{&host, HostProgress::report};
  qv::StageSource staging;
  if (stage != Py_None) {
    staging = [&host, stage, source_path](const std::string& area) {
      std::string staged = HostStage{stage}(area);
      host.total = regular_file_size(staged.empty() ? source_path : staged.c_str());
      return staged;
    };
  }
  return run_build([&] {
    qv::setAllowedCharacters(classes ? qv::allowedchars_semicolon : qv::allowedchars_alphanumeric);
    qv::setWordRule(rule);
    qv::makeindex(source_path, dir.c_str(), name.c_str(), classes ? 0 : stem, &progress, staging,
                  threads, positions != 0);
  });
}

PyObject* f_stats(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"dir", "name", "exact", nullptr};
  PathArg dir, name;
  int exact = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|p", const_cast<char**>(keywords),
                                   convert_path, &dir, convert_path, &name, &exact))
    return nullptr;
  std::string report;
  // Under the build lock: the report sets the process-wide base path.
  if (!run_locked([&] { report = qv::collection_report(dir.c_str(), name.c_str(), exact != 0); }))
    return nullptr;
  return PyUnicode_DecodeFSDefaultAndSize(report.data(), static_cast<Py_ssize_t>(report.size()));
}

PyObject* f_add_skips(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"dir", "name", nullptr};
  PathArg dir, name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&", const_cast<char**>(keywords), convert_path,
                                   &dir, convert_path, &name))
    return nullptr;
  return run_build([&] { qv::add_query_sidecars(dir.c_str(), name.c_str()); });
}

PyObject* f_makeindex(PyObject*, PyObject* args, PyObject* kwargs) {
  return build_index(args, kwargs, false);
}

PyObject* f_makeClassIndex(PyObject*, PyObject* args, PyObject* kwargs) {
  return build_index(args, kwargs, true);
}

#define QV_KEYWORDS_FUNCTION(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef methods[] = {
    {"verbose", QV_KEYWORDS_FUNCTION(f_verbose), METH_VARARGS | METH_KEYWORDS,
     "verbose(verbose)\n--\n\nSets the verbosity of the library's progress lines on standard "
     "error:\n0 silences all but fatal ones. It starts at 1."},
    {"makeindex", QV_KEYWORDS_FUNCTION(f_makeindex), METH_VARARGS | METH_KEYWORDS,
     "makeindex(source, dir, name, stem=0, *, encoding='latin-1', progress=None, stage=None, threads=None, positions=False)\n--\n\n"
     "Builds the collection `name` in `dir` from the documents of `source`\n"
     "(separated by SEPARATOR). A non-zero `stem` folds case and stems, zero\n"
     "only folds case. `encoding` says how words are found: 'latin-1' takes\n"
     "each byte as a character (letters, digits and 0xC0 to 0xFF make words);\n"
     "'utf-8' finds Unicode words (the word boundaries of Unicode, folded by\n"
     "NFKC and case folding; stemming applies to ASCII words only), and the\n"
     "collection keeps that rule for its queries. `progress`, when given, is called as\n"
     "progress(done_bytes, total_bytes), at most about ten times a second and\n"
     "once with done_bytes == total_bytes at the end; total_bytes is the\n"
     "source's size (0 when it is not a regular file).\n\n"
     "The build writes into a staging area of its own in `dir` and replaces\n"
     "the collection of that name in one step once every file is complete\n"
     "and on disk: until then the old collection stays whole and readable,\n"
     "and a file of it that the new build does not make goes at the switch.\n"
     "One build of a name runs at a time; a second one fails at once.\n"
     "`source` must be a regular file (the build reads it twice). `stage`,\n"
     "when given, is called once as stage(area) with the path of the build's\n"
     "staging area, before the passes run; it may write files there and\n"
     "returns the source to build from (or None for `source`). A file\n"
     "area/<name>.docnames that it writes is published with the collection;\n"
     "the rest goes with the area. `threads` is how many threads the build\n"
     "may use (None: the machine's cores, up to 8); the files are the same\n"
     "to the byte for every number. `positions=True` also writes the word\n"
     "positions that phrases need (name.invf.positions; Collection.phrase);\n"
     "without it the files are those of a build without the option.\n\n"
     "A failure raises qvindexer.Error (with `errno` and `filename` where a\n"
     "system call failed); the old collection is then untouched. Ctrl-C\n"
     "(KeyboardInterrupt) or an exception from `progress` stops the build,\n"
     "removes its staging area and propagates."},
    {"makeNumIndex", QV_KEYWORDS_FUNCTION(f_makeNumIndex), METH_VARARGS | METH_KEYWORDS,
     "makeNumIndex(source, dir, name)\n--\n\nBuilds the numeric index `name` in `dir`: "
     "`source` holds integers, ';' between\nthose of one document, SEPARATOR between documents. "
     "`name`.numidx gets the\nvalues in ascending order, `name`.numidx2 the document (from 1) "
     "of each.\nThe two files replace every file of the name in one step, as a build\n"
     "does: a full-text collection of the same name is deleted then. Use\n"
     "another name to keep both."},
    {"makeClassIndex", QV_KEYWORDS_FUNCTION(f_makeClassIndex), METH_VARARGS | METH_KEYWORDS,
     "makeClassIndex(source, dir, name, *, encoding='latin-1', progress=None, stage=None, threads=None, positions=False)\n--\n\n"
     "Builds a collection of class labels: words may hold blanks and most\n"
     "punctuation, labels are separated by ';' and similar bytes; no stemming.\n"
     "With encoding='utf-8' a character above ASCII belongs to a label unless\n"
     "it is a separator or a control, format or unassigned character, and\n"
     "labels are folded as makeindex folds words. `progress`, `stage`,\n"
     "`threads`, `positions`, stopping and publication are as for makeindex."},
    {"stats", QV_KEYWORDS_FUNCTION(f_stats), METH_VARARGS | METH_KEYWORDS,
     "stats(dir, name, exact=False)\n--\n\n"
     "The statistics report of the collection `name` in `dir` as text: the\n"
     "figures of its headers and the size of every file, in bytes with\n"
     "`exact`, else in Kb or Mb. Files that are missing are left out."},
    {"add_skips", QV_KEYWORDS_FUNCTION(f_add_skips), METH_VARARGS | METH_KEYWORDS,
     "add_skips(dir, name)\n--\n\n"
     "Gives the collection `name` in `dir` both query sidecars that a build\n"
     "writes itself, for a collection built without them: the skips and score\n"
     "bounds that queries use to pass over long lists (results stay the same,\n"
     "only faster) and the documents' lengths in index words that BM25\n"
     "ranking needs. Collections opened before go on without them."},
    {nullptr, nullptr, 0, nullptr},
};

#undef QV_KEYWORDS_FUNCTION

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qvindexer",
    "Native core of qvindexer: the build calls, Collection, intSet and Error.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

// Every suffix a file of a collection may have, as a tuple of str: what
// removing a collection (a shard) by its name must remove, and no more.
PyObject* collection_suffixes() {
  const auto files = qv::collection_files();
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(files.size()));
  if (!tuple) return nullptr;
  for (size_t i = 0; i < files.size(); i++) {
    PyObject* suffix = PyUnicode_FromString(files[i].suffix);
    if (!suffix) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), suffix);
  }
  return tuple;
}

}  // namespace

PyMODINIT_FUNC PyInit__qvindexer() {
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  if (!ErrorType) {
    ErrorType = PyErr_NewExceptionWithDoc(
        "qvindexer.Error",
        "A build or read failed. `message` holds the line the library printed,\n"
        "`status` the exit status the command would have ended with; where a\n"
        "system call failed, `errno` and `filename` are set as on OSError (the\n"
        "message ends with the system's reason), else they are None.",
        PyExc_Exception, nullptr);
    if (!ErrorType) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  Py_INCREF(ErrorType);
  if (PyModule_AddObject(module, "Error", ErrorType) < 0 ||
      PyModule_AddObject(module, "SEPARATOR", PyUnicode_FromString("\x02")) < 0 ||
      PyModule_AddIntConstant(module, "MAX_DOCUMENT_BYTES", qv::MAX_DOCUMENT_BYTES) < 0 ||
      PyModule_AddObject(module, "_COLLECTION_SUFFIXES", collection_suffixes()) < 0 ||
      add_intset_module(module) < 0 || add_collection_type(module) < 0 ||
      add_shard_functions(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
