// The CPython face of the library: the module qvindexer._qvindexer.
//
// Build calls take a process-wide lock (a build holds process-wide state,
// so a second thread waits for the first) and release the GIL while the
// native work runs. A fatal error inside a command comes back as
// qvindexer.Error with the printed line as `message` and the exit status
// as `status`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "lib/messages.h"
#include "python/pipeline.h"
#include "python/py_collection.h"
#include "python/py_common.h"
#include "src/words.h"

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

PyObject* build_index(PyObject* args, PyObject* kwargs, bool classes) {
  static const char* index_keywords[] = {"source", "dir", "name", "stem", nullptr};
  static const char* class_keywords[] = {"source", "dir", "name", nullptr};
  PathArg source, dir, name;
  int stem = 0;
  int ok = classes ? PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&O&",
                                                  const_cast<char**>(class_keywords), convert_path,
                                                  &source, convert_path, &dir, convert_path, &name)
                   : PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&O&|i",
                                                  const_cast<char**>(index_keywords), convert_path,
                                                  &source, convert_path, &dir, convert_path, &name,
                                                  &stem);
  if (!ok) return nullptr;
  return run_build([&] {
    qv::setAllowedCharacters(classes ? qv::allowedchars_semicolon : qv::allowedchars_alphanumeric);
    qv::makeindex(source.c_str(), dir.c_str(), name.c_str(), classes ? 0 : stem);
  });
}

PyObject* f_makeindex(PyObject*, PyObject* args, PyObject* kwargs) {
  return build_index(args, kwargs, false);
}

PyObject* f_makeClassIndex(PyObject*, PyObject* args, PyObject* kwargs) {
  return build_index(args, kwargs, true);
}

PyMethodDef methods[] = {
    {"verbose", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f_verbose)),
     METH_VARARGS | METH_KEYWORDS,
     "verbose(verbose)\n\nSets the verbosity of progress messages: 0 silences all but fatal ones."},
    {"makeindex", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f_makeindex)),
     METH_VARARGS | METH_KEYWORDS,
     "makeindex(source, dir, name, stem=0)\n\nBuilds the collection `name` in `dir` from the "
     "documents of `source`\n(separated by SEPARATOR). A non-zero `stem` folds case and stems."},
    {"makeNumIndex", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f_makeNumIndex)),
     METH_VARARGS | METH_KEYWORDS,
     "makeNumIndex(source, dir, name)\n\nBuilds the numeric index `name` in `dir`: `source` holds "
     "integers, ';' between\nthose of one document, SEPARATOR between documents. `name`.numidx "
     "gets the\nvalues in ascending order, `name`.numidx2 the document (from 1) of each."},
    {"makeClassIndex", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f_makeClassIndex)),
     METH_VARARGS | METH_KEYWORDS,
     "makeClassIndex(source, dir, name)\n\nBuilds a collection of class labels: words may hold "
     "blanks and most\npunctuation, labels are separated by ';' and similar bytes; no stemming."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_qvindexer", "Native core of qvindexer.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__qvindexer() {
  PyObject* module = PyModule_Create(&module_def);
  if (!module) return nullptr;
  if (!ErrorType) {
    ErrorType = PyErr_NewExceptionWithDoc(
        "qvindexer.Error",
        "A build or read failed. `message` holds the line the library printed,\n"
        "`status` the exit status the command would have ended with.",
        PyExc_Exception, nullptr);
    if (!ErrorType) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  Py_INCREF(ErrorType);
  if (PyModule_AddObject(module, "Error", ErrorType) < 0 ||
      PyModule_AddObject(module, "SEPARATOR", PyUnicode_FromString("\x02")) < 0 ||
      add_intset_module(module) < 0 || add_collection_type(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
