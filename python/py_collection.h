// qvindexer.Collection: reading the documents of a built collection.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::py {

// Readies the type and adds it to `module` as Collection; 0, or -1 with
// the error set.
int add_collection_type(PyObject* module);

}  // namespace qv::py
