// qvindexer.Collection(dir, name): the documents of the collection `name`
// in `dir`, decoded on demand. len() is the number of documents,
// document(n) the bytes of document n (from 1), and iterating gives the
// pairs (n, bytes) in order. Decoding runs without the GIL, so threads may
// read one collection at once; a damaged file raises qvindexer.Error.
#include "python/py_collection.h"

#include <memory>
#include <new>
#include <string>

#include "lib/messages.h"
#include "python/py_common.h"
#include "src/collection_index.h"
#include "src/text_reader.h"

namespace qv::py {

namespace {

struct CollectionObject {
  PyObject_HEAD
  TextReader* reader;
  CollectionIndex* index;  // opened by the first lookup
  std::string* dir;
  std::string* name;
};

struct CollectionIterObject {
  PyObject_HEAD
  CollectionObject* collection;  // a reference
  uint32_t next;
};

PyTypeObject* CollectionType = nullptr;
PyTypeObject* CollectionIterType = nullptr;


TextReader* open_reader(CollectionObject* self) {
  if (!self->reader) raise_error("The collection is not open", 1);
  return self->reader;
}

int Collection_init(PyObject* object, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<CollectionObject*>(object);
  static const char* keywords[] = {"dir", "name", nullptr};
  PathArg dir, name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&", const_cast<char**>(keywords), convert_path,
                                   &dir, convert_path, &name))
    return -1;
  std::string dir_path = dir.c_str(), collection = name.c_str();
  std::unique_ptr<TextReader> reader;
  if (!without_gil([&] { reader = std::make_unique<TextReader>(dir_path, collection); })) return -1;
  delete self->reader;
  self->reader = reader.release();
  delete self->index;
  self->index = nullptr;
  delete self->dir;
  delete self->name;
  self->dir = new std::string(dir_path);
  self->name = new std::string(collection);
  return 0;
}

void Collection_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<CollectionObject*>(object);
  delete self->reader;
  self->reader = nullptr;
  delete self->index;
  delete self->dir;
  delete self->name;
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);
}

Py_ssize_t Collection_len(PyObject* object) {
  TextReader* reader = open_reader(reinterpret_cast<CollectionObject*>(object));
  return reader ? static_cast<Py_ssize_t>(reader->documents()) : -1;
}

// Document n as bytes, or null with the error set.
PyObject* read_document(TextReader* reader, uint32_t n) {
  std::string text;
  if (!without_gil([&] { reader->document(n, &text); })) return nullptr;
  return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* Collection_document(PyObject* object, PyObject* arg) {
  TextReader* reader = open_reader(reinterpret_cast<CollectionObject*>(object));
  if (!reader) return nullptr;
  PyObject* index = PyNumber_Index(arg);
  if (!index) return nullptr;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (overflow || n < 1 || n > static_cast<long long>(reader->documents())) {
    PyErr_Format(PyExc_IndexError, "document number out of range 1..%u", reader->documents());
    return nullptr;
  }
  return read_document(reader, static_cast<uint32_t>(n));
}

// The index of the collection, opened on first use; null with the error set.
CollectionIndex* open_index(CollectionObject* self) {
  if (self->index) return self->index;
  if (!open_reader(self)) return nullptr;
  std::unique_ptr<CollectionIndex> index;
  std::string dir = *self->dir, name = *self->name;
  if (!without_gil([&] { index = std::make_unique<CollectionIndex>(dir, name); })) return nullptr;
  if (!self->index) self->index = index.release();  // another thread may have won
  return self->index;
}

// A query word: bytes as they are, a str in Latin-1 when it fits (the
// collections' own byte set) and in UTF-8 otherwise.
bool query_bytes(PyObject* arg, std::string* out) {
  if (PyBytes_Check(arg)) {
    out->assign(PyBytes_AS_STRING(arg), static_cast<size_t>(PyBytes_GET_SIZE(arg)));
    return true;
  }
  if (!PyUnicode_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "the word must be str or bytes");
    return false;
  }
  PyObject* encoded = PyUnicode_AsLatin1String(arg);
  if (!encoded) {
    PyErr_Clear();
    encoded = PyUnicode_AsUTF8String(arg);
    if (!encoded) return false;
  }
  out->assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return true;
}

PyObject* Collection_lookup(PyObject* object, PyObject* arg) {
  std::string word;
  if (!query_bytes(arg, &word)) return nullptr;
  CollectionIndex* index = open_index(reinterpret_cast<CollectionObject*>(object));
  if (!index) return nullptr;
  word_entry found{};
  bool present = false;
  if (!without_gil([&] { present = index->lookup(word, &found); })) return nullptr;
  if (!present) Py_RETURN_NONE;
  return Py_BuildValue("(III)", found.ordinal, found.documents, found.occurrences);
}

PyObject* Collection_postings(PyObject* object, PyObject* arg) {
  std::string word;
  if (!query_bytes(arg, &word)) return nullptr;
  CollectionIndex* index = open_index(reinterpret_cast<CollectionObject*>(object));
  if (!index) return nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> list;
  if (!without_gil([&] { list = index->postings(word); })) return nullptr;
  PyObject* result = PyList_New(static_cast<Py_ssize_t>(list.size()));
  if (!result) return nullptr;
  for (size_t i = 0; i < list.size(); i++) {
    PyObject* pair = Py_BuildValue("(II)", list[i].first, list[i].second);
    if (!pair) {
      Py_DECREF(result);
      return nullptr;
    }
    PyList_SET_ITEM(result, static_cast<Py_ssize_t>(i), pair);
  }
  return result;
}

PyObject* Collection_iter(PyObject* object) {
  auto* self = reinterpret_cast<CollectionObject*>(object);
  if (!open_reader(self)) return nullptr;
  auto* it = PyObject_New(CollectionIterObject, CollectionIterType);
  if (!it) return nullptr;
  Py_INCREF(object);
  it->collection = self;
  it->next = 1;
  return reinterpret_cast<PyObject*>(it);
}

void CollectionIter_dealloc(PyObject* object) {
  auto* it = reinterpret_cast<CollectionIterObject*>(object);
  Py_XDECREF(reinterpret_cast<PyObject*>(it->collection));
  PyTypeObject* type = Py_TYPE(object);
  PyObject_Free(object);
  Py_DECREF(type);
}

PyObject* CollectionIter_next(PyObject* object) {
  auto* it = reinterpret_cast<CollectionIterObject*>(object);
  TextReader* reader = it->collection->reader;
  if (!reader || it->next == 0 || it->next > reader->documents()) return nullptr;  // StopIteration
  uint32_t n = it->next++;
  PyObject* text = read_document(reader, n);
  if (!text) return nullptr;
  return Py_BuildValue("(IN)", n, text);
}

PyMethodDef collection_methods[] = {
    {"document", Collection_document, METH_O,
     "document(n)\n\nThe bytes of document n, counted from 1; IndexError outside 1..len()."},
    {"lookup", Collection_lookup, METH_O,
     "lookup(word)\n\n(ordinal, documents, occurrences) of the word's stem, or None when absent.\n"
     "A str is taken as Latin-1 when it fits, else UTF-8."},
    {"postings", Collection_postings, METH_O,
     "postings(word)\n\nThe (document, count) pairs of the word; [] when absent."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot collection_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Collection(dir, name)\n\nThe documents of the collection `name` built in `dir`.\n"
                    "len() is their number, document(n) the bytes of document n (from 1),\n"
                    "and iteration gives (n, bytes) in order.")},
    {Py_tp_init, reinterpret_cast<void*>(Collection_init)},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Collection_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(Collection_iter)},
    {Py_tp_methods, collection_methods},
    {Py_sq_length, reinterpret_cast<void*>(Collection_len)},
    {0, nullptr},
};

PyType_Spec collection_type_def = {
    "qvindexer.Collection", sizeof(CollectionObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    collection_slots,
};

PyType_Slot iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(CollectionIter_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(CollectionIter_next)},
    {0, nullptr},
};

PyType_Spec iter_type_def = {
    "qvindexer.CollectionIterator", sizeof(CollectionIterObject), 0, Py_TPFLAGS_DEFAULT, iter_slots,
};

}  // namespace

int add_collection_type(PyObject* module) {
  if (!CollectionType) {
    CollectionType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&collection_type_def));
    if (!CollectionType) return -1;
  }
  if (!CollectionIterType) {
    CollectionIterType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&iter_type_def));
    if (!CollectionIterType) return -1;
  }
  Py_INCREF(CollectionType);
  if (PyModule_AddObject(module, "Collection", reinterpret_cast<PyObject*>(CollectionType)) < 0) {
    Py_DECREF(CollectionType);
    return -1;
  }
  return 0;
}

}  // namespace qv::py
