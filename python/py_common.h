// What the parts of the CPython binding share: qvindexer.Error and how it
// is raised, the build lock and the GIL-free run of native work, path
// arguments, and the entries that each part registers with the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "lib/messages.h"

namespace qv::py {

inline PyObject* ErrorType = nullptr;  // qvindexer.Error, made by the module's init

// A build holds process-wide state, so a second thread waits for the first.
inline std::mutex& build_lock() {
  static std::mutex lock;
  return lock;
}

// Raises qvindexer.Error(message) with `message` and `status` as
// attributes, so that str(error) is the line the library printed; where a
// system call failed, `errno` (non-zero) and `filename` too, as OSError
// has them, and None otherwise.
inline void raise_error(const std::string& message, int status, int error_number = 0,
                        const std::string& filename = {}) {
  PyObject* text = PyUnicode_DecodeFSDefault(message.c_str());
  if (!text) return;
  PyObject* error = PyObject_CallOneArg(ErrorType, text);
  if (!error) {
    Py_DECREF(text);
    return;
  }
  PyObject* code = PyLong_FromLong(status);
  auto none = [] {
    Py_INCREF(Py_None);
    return Py_None;
  };
  PyObject* number = error_number ? PyLong_FromLong(error_number) : none();
  PyObject* file = filename.empty() ? none()
                                    : PyUnicode_DecodeFSDefaultAndSize(
                                          filename.data(), static_cast<Py_ssize_t>(filename.size()));
  if (code && number && file) {
    PyObject_SetAttrString(error, "message", text);
    PyObject_SetAttrString(error, "status", code);
    PyObject_SetAttrString(error, "errno", number);
    PyObject_SetAttrString(error, "filename", file);
  }
  Py_DECREF(text);
  Py_XDECREF(code);
  Py_XDECREF(number);
  Py_XDECREF(file);
  if (PyErr_Occurred()) {
    Py_DECREF(error);
    return;
  }
  PyErr_SetObject(ErrorType, error);
  Py_DECREF(error);
}

// Raises a failure to read or write an integer array file (status 1).
inline void raise_file_error(const std::string& message) { raise_error(message, 1); }

// Thrown through native work when Python code that it ran (with the GIL
// taken back for the while) failed: carries that error, fetched, until the
// GIL is back with the caller, which raises it again.
struct PythonError {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exception = nullptr;

  // The error now set; the GIL must be held.
  static PythonError fetch() {
    PythonError e;
    e.exception = PyErr_GetRaisedException();
    return e;
  }
  // Sets it as the current error again; the GIL must be held.
  void restore() const { PyErr_SetRaisedException(exception); }
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  static PythonError fetch() {
    PythonError e;
    PyErr_Fetch(&e.type, &e.value, &e.traceback);
    return e;
  }
  void restore() const { PyErr_Restore(type, value, traceback); }
#endif
};

// Gives back the GIL that native work took back to run Python code; when
// that code `failed`, throws its error, fetched, through the native work.
inline void release_gil_or_throw(PyGILState_STATE gil, bool failed) {
  if (failed) {
    PythonError error = PythonError::fetch();
    PyGILState_Release(gil);
    throw error;
  }
  PyGILState_Release(gil);
}

// Runs `work` without the GIL; false with the Python error set when it
// failed.
template <typename Work>
bool without_gil(Work work) {
  std::string message, filename;
  int status = 0, error_number = 0;
  bool failed = false, no_memory = false, python_failed = false;
  PythonError python_error;
  Py_BEGIN_ALLOW_THREADS
  try {
    work();
  } catch (const qv::FatalExit& e) {
    failed = true;
    message = e.message;
    status = e.status;
    error_number = e.error_number;
    filename = e.filename;
  } catch (const std::bad_alloc&) {
    no_memory = true;
  } catch (const PythonError& e) {
    python_failed = true;
    python_error = e;
  }
  Py_END_ALLOW_THREADS
  if (python_failed) {
    python_error.restore();
    return false;
  }
  if (no_memory) {
    PyErr_NoMemory();
    return false;
  }
  if (failed) {
    raise_error(message, status, error_number, filename);
    return false;
  }
  return true;
}

// Runs a reader's work without the GIL; its failures raise qvindexer.Error
// without being printed (a reader is no command: the caller reports).
template <typename Work>
bool read_without_gil(Work work) {
  return without_gil([&] {
    QuietErrors quiet;
    work();
  });
}

// True on the thread whose build is running: its progress callback runs
// there, and a build or report started from it would wait for ever for the
// build lock that the thread already holds.
inline thread_local bool building_here = false;

// Refuses (RuntimeError, true) a build or report asked for from inside a
// build's progress callback.
inline bool refuse_nested_build() {
  if (!building_here) return false;
  PyErr_SetString(PyExc_RuntimeError,
                  "a build's progress callback cannot start a build or a report");
  return true;
}

// Runs `work` under the build lock, marking the thread as building.
template <typename Work>
void under_build_lock(Work work) {
  std::lock_guard<std::mutex> hold(build_lock());
  struct Mark {
    Mark() { building_here = true; }
    ~Mark() { building_here = false; }
  } mark;
  work();
}

// Runs `work` without the GIL, under the build lock; false with the Python
// error set when it fails or may not run here.
template <typename Work>
bool run_locked(Work work) {
  return !refuse_nested_build() && without_gil([&] { under_build_lock(work); });
}

// Runs a build as run_locked does; at verbosity 0 its failure is not
// printed and reaches the caller only as the Error. Returns None, or null
// with the Python error set.
template <typename Work>
PyObject* run_build(Work work) {
  const bool silent = qv::getVerbosity() == 0;
  if (!run_locked([&] {
        std::optional<qv::UnprintedErrors> unprinted;
        if (silent) unprinted.emplace();
        work();
      }))
    return nullptr;
  Py_RETURN_NONE;
}

// A new list with one object per item, made by `make` (a new reference, or
// null with the error set); null with the error set when one fails.
template <typename Item, typename Make>
PyObject* list_of(const std::vector<Item>& items, Make make) {
  PyObject* result = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!result) return nullptr;
  for (size_t i = 0; i < items.size(); i++) {
    PyObject* item = make(items[i]);
    if (!item) {
      Py_DECREF(result);
      return nullptr;
    }
    PyList_SET_ITEM(result, static_cast<Py_ssize_t>(i), item);
  }
  return result;
}

// Paths (and names) as str, bytes or os.PathLike, converted to bytes.
struct PathArg {
  PyObject* bytes = nullptr;
  ~PathArg() { Py_XDECREF(bytes); }
  const char* c_str() const { return PyBytes_AS_STRING(bytes); }
};

inline int convert_path(PyObject* object, void* out) {
  return PyUnicode_FSConverter(object, &static_cast<PathArg*>(out)->bytes);
}

// ---- the numeric index (py_numidx.cpp) ----------------------------------------

// makeNumIndex(source, dir, name)
PyObject* f_makeNumIndex(PyObject* self, PyObject* args, PyObject* kwargs);

// ---- sharded collections (py_shards.cpp) ---------------------------------------

// Adds the type _Shard and the shards' build steps to `module`; 0, or -1
// with the error set.
int add_shard_functions(PyObject* module);

// ---- the integer set (py_intset.cpp) ------------------------------------------

// Readies the type and adds the module "intSet" to `module` as its
// attribute intSet; 0, or -1 with the error set.
int add_intset_module(PyObject* module);

}  // namespace qv::py

namespace qv {

// Integer sets for other native code (exported with C linkage). Each
// returns a new reference, or null with the Python error set; the GIL must
// be held.
extern "C" {

// A new empty set.
__attribute__((visibility("default"))) PyObject* intSet_new();
// A set that takes over `values` (num integers from Xmalloc, released with
// Xfree, even when this fails) after sorting them; duplicates are kept.
__attribute__((visibility("default"))) PyObject* intSet_fromarray(int32_t* values, Py_ssize_t num);
// A set of the values of the integer array file `filename`, in file order
// (the file should be ascending, as a ".numidx" file is).
__attribute__((visibility("default"))) PyObject* intSet_load(const char* filename);

}

}  // namespace qv
