// makeNumIndex: the numeric index from Python. The work runs without the
// GIL under the build lock, like the full-text builds, since it deletes
// and writes collection files.
#include <optional>
#include <string>

#include "src/query/numeric_index.h"
#include "python/py_common.h"

namespace qv::py {

PyObject* f_makeNumIndex(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "dir", "name", nullptr};
  PathArg source, dir, name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&O&", const_cast<char**>(keywords),
                                   convert_path, &source, convert_path, &dir, convert_path,
                                   &name))
    return nullptr;
  bool built = false;
  std::string error;
  PyObject* result = run_build([&] { built = makeNumIndex(source.c_str(), dir.c_str(), name.c_str(), &error); });
  if (!result || built) return result;
  Py_DECREF(result);
  raise_file_error(error);
  return nullptr;
}

}  // namespace qv::py
