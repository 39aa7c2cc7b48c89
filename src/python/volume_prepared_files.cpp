/*
 * Wraps a volume_upload::PreparedFiles in a Python object that only C++ can create.
 * new_prepared_files moves a value into memory from tp_alloc with placement new, and
 * prepared_dealloc runs its destructor before freeing. prepared_files_copy hands a copy back to
 * C++ for a later call. Python sees read-only ref_name and commit_id, len() as the file count, and
 * a repr that sums the chunked bytes.
 */
#include "python/volume_prepared_files.h"

#include <new>
#include <string>

#include "python/heap_type.h"
#include "python/py_ref.h"

namespace vireo::python {
namespace {

using volume_upload::PreparedFiles;

// The C++ value lives inline after the object header; tp_alloc runs no C++ constructor, so it is
// built and destroyed by hand.
struct PyPreparedFiles {
  PyObject_HEAD
  PreparedFiles prepared;
};

PyPreparedFiles* as_prepared(PyObject* self) { return reinterpret_cast<PyPreparedFiles*>(self); }

void prepared_dealloc(PyObject* self) {
  as_prepared(self)->prepared.~PreparedFiles();
  free_instance(self);
}

PyObject* text(const std::string& value) {
  // Errors "replace" turns invalid UTF-8 into U+FFFD, so odd bytes do not make a getter raise.
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

PyObject* get_ref_name(PyObject* self, void*) { return text(as_prepared(self)->prepared.ref_name); }
PyObject* get_commit_id(PyObject* self, void*) { return text(as_prepared(self)->prepared.commit_id); }

Py_ssize_t prepared_length(PyObject* self) {
  return static_cast<Py_ssize_t>(as_prepared(self)->prepared.files.size());
}

PyObject* prepared_repr(PyObject* self) {
  const PreparedFiles& prepared = as_prepared(self)->prepared;
  // Only chunked content is counted; any other file adds 0. Example: chunked files of 10 and 20
  // bytes plus one other file show files=3 bytes=30.
  std::uint64_t bytes = 0;
  for (const auto& file : prepared.files) {
    if (file.content.has_chunked()) bytes += file.content.chunked().size();
  }
  PyRef ref_name = PyRef::steal(text(prepared.ref_name));
  if (!ref_name) return nullptr;
  // %R shows ref_name quoted, as repr() would.
  return PyUnicode_FromFormat("<PreparedFiles ref_name=%R commit_id=%s files=%zu bytes=%llu>", ref_name.get(),
                              prepared.commit_id.c_str(), prepared.files.size(),
                              static_cast<unsigned long long>(bytes));
}

PyGetSetDef kPreparedGetSet[] = {
    {"ref_name", get_ref_name, nullptr, "The ref the files were prepared for (\"main\" by default).", nullptr},
    {"commit_id", get_commit_id, nullptr, "The file-tree commit id of the prepared files on `ref_name`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kPreparedDoc =
    "Files identified for a volume without any RPC or upload; made by\n"
    "`VolumeNativeClient.prepare_files`.";

PyTypeObject* g_prepared_type = nullptr;

}  // namespace

PyTypeObject* prepared_files_type() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(prepared_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(prepared_repr)},
      {Py_sq_length, reinterpret_cast<void*>(prepared_length)},
      {Py_tp_getset, kPreparedGetSet},
      {Py_tp_doc, const_cast<char*>(kPreparedDoc)},
      {0, nullptr},
  };
  // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and DISALLOW_INSTANTIATION leaves
  // Python no constructor, so instances come from new_prepared_files.
  static PyType_Spec spec = {
      "vireocompute._remote_call_native.PreparedFiles",
      sizeof(PyPreparedFiles),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  return once_heap_type(g_prepared_type, spec);
}

PyObject* new_prepared_files(PreparedFiles prepared) {
  PyTypeObject* type = prepared_files_type();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&as_prepared(self)->prepared) PreparedFiles(std::move(prepared));
  return self;
}

std::optional<PreparedFiles> prepared_files_copy(PyObject* object, const char* parameter) {
  // An exact type comparison is enough, since the type has no subclasses.
  if (Py_TYPE(object) != prepared_files_type()) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected PreparedFiles, got '%s'", parameter,
                 Py_TYPE(object)->tp_name);
    return std::nullopt;
  }
  // Returns a copy, so the handle stays usable and can be passed again.
  return as_prepared(object)->prepared;
}

}  // namespace vireo::python
