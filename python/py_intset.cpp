// intSet: a compact set of 32-bit ids (document numbers) for Python.
//
// A set is a sorted array of distinct signed 32-bit integers: membership is
// a binary search, insert and remove shift the array, and union,
// intersection and difference are single merge passes that make new sets.
// To Python it is a read-only sequence of its ids in ascending order. The
// module "intSet" (qvindexer.intSet, and the top-level module intSet) holds
// the type and makeIntSet.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "lib/quicksort.h"
#include "lib/xmalloc.h"
#include "src/query/numeric_index.h"
#include "python/py_common.h"

namespace qv {

namespace {

constexpr int32_t kMaxElements = std::numeric_limits<int32_t>::max();
constexpr int32_t kFirstCapacity = 8;

struct intSetObject {
  PyObject_HEAD
  int32_t size;   // capacity of data, in elements
  int32_t len;    // ids in the set
  int32_t* data;  // ascending ids; null until the first allocation
};

// A static type: the object header here, the slots in ready_type().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject intSet_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

inline intSetObject* as_set(PyObject* object) { return reinterpret_cast<intSetObject*>(object); }

intSetObject* new_set() {
  intSetObject* set = PyObject_New(intSetObject, &intSet_Type);
  if (!set) return nullptr;
  set->size = 0;
  set->len = 0;
  set->data = nullptr;
  return set;
}

// Makes room for at least l elements: 8 for a first array, else doubling
// (or l, if more). On failure MemoryError is set and the set is unchanged.
bool intSet_grow(intSetObject* self, int64_t l) {
  if (l > kMaxElements) {
    PyErr_NoMemory();
    return false;
  }
  int64_t want = self->data ? std::max<int64_t>(2 * int64_t{self->size}, l)
                            : std::max<int64_t>(l, kFirstCapacity);
  want = std::min<int64_t>(want, kMaxElements);
  size_t bytes = static_cast<size_t>(want) * sizeof(int32_t);
  void* grown = self->data ? Xrealloc(self->data, bytes) : Xmalloc(bytes);
  if (!grown) {
    PyErr_NoMemory();
    return false;
  }
  self->data = static_cast<int32_t*>(grown);
  self->size = static_cast<int32_t>(want);
  return true;
}

// Binary search over [min, max): probe the middle, move the bound that the
// probe passes, and stop when the next probe would repeat the last one.
// True when found (at `where`); otherwise `where` is where the key belongs.
inline bool search(const int32_t* data, int32_t len, int32_t key, int32_t& where) {
  if (len == 0) {
    where = 0;
    return false;
  }
  int32_t min = 0, max = len;
  int32_t i = max / 2;
  for (;;) {
    int32_t v = data[i];
    if (v == key) {
      where = i;
      return true;
    }
    bool greater = v > key;
    if (greater) max = i;
    else min = i;
    int32_t next = min + (max - min) / 2;  // (min + max) / 2 without overflow
    if (next == i) {
      where = greater ? i : i + 1;
      return false;
    }
    i = next;
  }
}

// The id argument of a method: an integer (or an object with __index__),
// OverflowError when it does not fit in 32 bits (a silently truncated id
// would test or change another one).
bool parse_id(PyObject* arg, int32_t& id) {
  int overflow = 0;
  long value;
  if (PyLong_CheckExact(arg)) {
    value = PyLong_AsLongAndOverflow(arg, &overflow);
  } else {
    PyObject* index = PyNumber_Index(arg);
    if (!index) return false;
    value = PyLong_AsLongAndOverflow(index, &overflow);
    Py_DECREF(index);
  }
  if (value == -1 && PyErr_Occurred()) return false;
  if (overflow || value < std::numeric_limits<int32_t>::min() || value > kMaxElements) {
    PyErr_SetString(PyExc_OverflowError, "intSet ids must fit in a signed 32-bit integer");
    return false;
  }
  id = static_cast<int32_t>(value);
  return true;
}

// Inserts (add) or removes one key; false with MemoryError set.
bool intSet_modify(intSetObject* self, int32_t ikey, bool add) {
  int32_t at;
  bool found = search(self->data, self->len, ikey, at);
  if (add && !found) {
    if (self->len == self->size && !intSet_grow(self, int64_t{self->len} + 1)) return false;
    std::memmove(self->data + at + 1, self->data + at,
                 static_cast<size_t>(self->len - at) * sizeof(int32_t));
    self->data[at] = ikey;
    self->len++;
  } else if (!add && found) {
    std::memmove(self->data + at, self->data + at + 1,
                 static_cast<size_t>(self->len - at - 1) * sizeof(int32_t));
    self->len--;
  }
  return true;
}

// Appends n ascending ids greater than any in r, growing r as needed.
inline bool append(intSetObject* r, const int32_t* ids, int32_t n) {
  int64_t need = int64_t{r->len} + n;
  if (need > r->size && !intSet_grow(r, need)) return false;
  std::memcpy(r->data + r->len, ids, static_cast<size_t>(n) * sizeof(int32_t));
  r->len += n;
  return true;
}

// The merge behind union, intersection and difference: which of the
// self-only, common and other-only ids the new set keeps.
PyObject* intSet_set_operation(PyObject* self, PyObject* other, bool cpysrc, bool cpyboth,
                               bool cpyoth) {
  if (Py_TYPE(other) != Py_TYPE(self)) {
    PyErr_SetString(PyExc_TypeError, "intSet set operations require same-type operands");
    return nullptr;
  }
  const intSetObject* a = as_set(self);
  const intSetObject* b = as_set(other);
  intSetObject* r = new_set();
  if (!r) return nullptr;
  const int32_t l = a->len, lo = b->len;
  int32_t i = 0, io = 0;
  bool ok = true;
  while (ok && i < l && io < lo) {
    int32_t v = a->data[i], vo = b->data[io];
    bool keep;
    if (v < vo) {
      keep = cpysrc;
      i++;
    } else if (v > vo) {
      keep = cpyoth;
      v = vo;
      io++;
    } else {
      keep = cpyboth;
      i++;
      io++;
    }
    if (!keep) continue;
    if (r->len == r->size) ok = intSet_grow(r, int64_t{r->len} + 1);
    if (ok) r->data[r->len++] = v;
  }
  if (ok && cpysrc && i < l) ok = append(r, a->data + i, l - i);
  else if (ok && cpyoth && io < lo) ok = append(r, b->data + io, lo - io);
  if (!ok) {
    Py_DECREF(r);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(r);
}

// ---- methods ------------------------------------------------------------------

// The one-argument methods take their argument directly (METH_O): a
// membership test is then one call with no argument tuple to build and
// parse.
PyObject* intSet_has_key(PyObject* self, PyObject* arg) {
  int32_t id, at;
  if (!parse_id(arg, id)) return nullptr;
  return PyLong_FromLong(search(as_set(self)->data, as_set(self)->len, id, at) ? 1 : 0);
}

PyObject* intSet_insert(PyObject* self, PyObject* arg) {
  int32_t id;
  if (!parse_id(arg, id) || !intSet_modify(as_set(self), id, true)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* intSet_remove(PyObject* self, PyObject* arg) {
  int32_t id;
  if (!parse_id(arg, id) || !intSet_modify(as_set(self), id, false)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* intSet_clear(PyObject* self, PyObject*) {
  as_set(self)->len = 0;  // the array is kept for later inserts
  Py_RETURN_NONE;
}

PyObject* intSet_union(PyObject* self, PyObject* other) {
  return intSet_set_operation(self, other, true, true, true);
}

PyObject* intSet_intersection(PyObject* self, PyObject* other) {
  return intSet_set_operation(self, other, false, true, false);
}

PyObject* intSet_difference(PyObject* self, PyObject* other) {
  return intSet_set_operation(self, other, true, false, false);
}

// The object and its array, for sys.getsizeof.
PyObject* intSet_sizeof(PyObject* self, PyObject*) {
  return PyLong_FromSsize_t(static_cast<Py_ssize_t>(sizeof(intSetObject)) +
                            Py_ssize_t{as_set(self)->size} * Py_ssize_t{sizeof(int32_t)});
}

PyMethodDef intSet_methods[] = {
    {"has_key", intSet_has_key, METH_O, "has_key(id) -- Test whether the set has the given id"},
    {"insert", intSet_insert, METH_O, "insert(id,[ignored]) -- Add an id to the set"},
    {"remove", intSet_remove, METH_O, "remove(id) -- Remove an id from the set"},
    {"clear", intSet_clear, METH_VARARGS, "clear() -- Remove all of the ids from the set"},
    {"union", intSet_union, METH_O,
     "union(other) -- Return the union of the set with another set"},
    {"intersection", intSet_intersection, METH_O,
     "intersection(other) -- Return the intersection of the set with another set"},
    {"difference", intSet_difference, METH_O,
     "difference(other) -- Return the difference of the set with another set"},
    {"__sizeof__", intSet_sizeof, METH_NOARGS, "Size of the set in memory, in bytes."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- sequence protocol ----------------------------------------------------

Py_ssize_t intSet_length(PyObject* self) { return as_set(self)->len; }

PyObject* intSet_add(PyObject* self, PyObject* other) {
  return intSet_set_operation(self, other, true, true, true);
}

PyObject* intSet_repeat(PyObject*, Py_ssize_t) {
  PyErr_SetString(PyExc_TypeError, "intSet objects do not support repetition");
  return nullptr;
}

PyObject* intSet_item(PyObject* self, Py_ssize_t i) {
  const intSetObject* set = as_set(self);
  if (i < 0 || i >= set->len) {
    PyObject* index = PyLong_FromSsize_t(i);
    if (index) {
      PyErr_SetObject(PyExc_IndexError, index);
      Py_DECREF(index);
    }
    return nullptr;
  }
  return PyLong_FromLong(set->data[i]);
}

int intSet_ass_item(PyObject*, Py_ssize_t, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "intSet objects do not support item assignment");
  return -1;
}

// Membership by binary search for integers; any other object is compared
// with each id in turn, as iterating would.
int intSet_contains(PyObject* self, PyObject* value) {
  const intSetObject* set = as_set(self);
  if (PyLong_CheckExact(value) || PyBool_Check(value)) {
    int overflow;
    long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (overflow || v < std::numeric_limits<int32_t>::min() || v > kMaxElements) return 0;
    int32_t at;
    return search(set->data, set->len, static_cast<int32_t>(v), at);
  }
  for (int32_t i = 0; i < set->len; i++) {  // len is read again: __eq__ may change the set
    PyObject* id = PyLong_FromLong(set->data[i]);
    if (!id) return -1;
    int equal = PyObject_RichCompareBool(id, value, Py_EQ);
    Py_DECREF(id);
    if (equal != 0) return equal;
  }
  return 0;
}

// a[i] counts negative i from the end, as the sequence protocol does; a
// slice, or an assignment of either kind, is refused.
PyObject* intSet_subscript(PyObject* self, PyObject* key) {
  if (PySlice_Check(key)) {
    PyErr_SetString(PyExc_TypeError, "intSet objects do not support slicing");
    return nullptr;
  }
  if (!PyIndex_Check(key)) {
    PyErr_Format(PyExc_TypeError, "intSet indices must be integers, not %.200s",
                 Py_TYPE(key)->tp_name);
    return nullptr;
  }
  Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) return nullptr;
  if (i < 0) i += as_set(self)->len;
  return intSet_item(self, i);
}

int intSet_ass_subscript(PyObject*, PyObject* key, PyObject*) {
  PyErr_SetString(PyExc_TypeError, PySlice_Check(key)
                                       ? "intSet objects do not support slice assignment"
                                       : "intSet objects do not support item assignment");
  return -1;
}

void intSet_dealloc(PyObject* self) {
  intSetObject* set = as_set(self);
  Xfree(set->data);
  set->data = nullptr;
  set->size = set->len = 0;
  PyObject_Free(self);
}

PySequenceMethods intSet_as_sequence = {
    intSet_length,     // sq_length
    intSet_add,        // sq_concat
    intSet_repeat,     // sq_repeat
    intSet_item,       // sq_item
    nullptr,           // was_sq_slice
    intSet_ass_item,   // sq_ass_item
    nullptr,           // was_sq_ass_slice
    intSet_contains,   // sq_contains
    nullptr,           // sq_inplace_concat
    nullptr,           // sq_inplace_repeat
};

PyMappingMethods intSet_as_mapping = {
    intSet_length,         // mp_length
    intSet_subscript,      // mp_subscript
    intSet_ass_subscript,  // mp_ass_subscript
};

// ---- the module "intSet" ------------------------------------------------------

PyObject* f_makeIntSet(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"values", nullptr};
  PyObject* values = nullptr;  // accepted and not used: a set starts empty
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(keywords), &values))
    return nullptr;
  return reinterpret_cast<PyObject*>(new_set());
}

PyMethodDef module_methods[] = {
    {"makeIntSet", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f_makeIntSet)),
     METH_VARARGS | METH_KEYWORDS, "Create a new int set"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "intSet", "$Id: py_intset.cpp qvindexer 0.1.0 $", -1, module_methods,
    nullptr, nullptr, nullptr, nullptr,
};

bool ready_type() {
  if (intSet_Type.tp_flags & Py_TPFLAGS_READY) return true;
  intSet_Type.tp_name = "intSet.intSet";
  intSet_Type.tp_basicsize = sizeof(intSetObject);
  intSet_Type.tp_dealloc = intSet_dealloc;
  intSet_Type.tp_as_sequence = &intSet_as_sequence;
  intSet_Type.tp_as_mapping = &intSet_as_mapping;
  intSet_Type.tp_getattro = PyObject_GenericGetAttr;
  intSet_Type.tp_flags = Py_TPFLAGS_DEFAULT;
  intSet_Type.tp_doc = "A sorted set of signed 32-bit ids; make one with makeIntSet().";
  intSet_Type.tp_methods = intSet_methods;
  return PyType_Ready(&intSet_Type) == 0;
}

}  // namespace

int py::add_intset_module(PyObject* module) {
  if (!ready_type()) return -1;
  PyObject* intset = PyModule_Create(&module_def);
  if (!intset) return -1;
  Py_INCREF(&intSet_Type);
  if (PyModule_AddObject(intset, "intSet", reinterpret_cast<PyObject*>(&intSet_Type)) < 0) {
    Py_DECREF(&intSet_Type);
    Py_DECREF(intset);
    return -1;
  }
  if (PyModule_AddObject(module, "intSet", intset) < 0) {
    Py_DECREF(intset);
    return -1;
  }
  return 0;
}

extern "C" PyObject* intSet_new() { return reinterpret_cast<PyObject*>(new_set()); }

extern "C" PyObject* intSet_fromarray(int32_t* values, Py_ssize_t num) {
  if (num < 0 || num > kMaxElements) {
    Xfree(values);
    PyErr_SetString(PyExc_OverflowError, "an intSet holds at most 2147483647 ids");
    return nullptr;
  }
  intSetObject* set = new_set();
  if (!set || num == 0) {
    Xfree(values);
    return reinterpret_cast<PyObject*>(set);
  }
  quicksort(values, static_cast<size_t>(num));
  set->data = values;
  set->len = set->size = static_cast<int32_t>(num);
  return reinterpret_cast<PyObject*>(set);
}

extern "C" PyObject* intSet_load(const char* filename) {
  size_t num = 0;
  int32_t* values = nullptr;
  std::string error;
  bool no_memory = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    values = readIntArray(filename, &num, nullptr, &error);
  } catch (const std::bad_alloc&) {
    no_memory = true;
  }
  Py_END_ALLOW_THREADS
  if (no_memory) return PyErr_NoMemory();
  if (!values) {
    py::raise_file_error(error);
    return nullptr;
  }
  intSetObject* set = new_set();  // readIntArray gives at most 2^31 - 1 entries
  if (!set || num == 0) {
    Xfree(values);
    return reinterpret_cast<PyObject*>(set);
  }
  set->data = values;  // in file order, as the file is expected to be ascending
  set->len = set->size = static_cast<int32_t>(num);
  return reinterpret_cast<PyObject*>(set);
}

}  // namespace qv
