#include "python/volume_prepared_files.h"

#include "python/heap_type.h"

namespace vireo::python {
namespace {

// Instance layout. The prepared files, their ref name and commit id join it together with
// `prepare_files`, the only producer of these objects.
struct PyPreparedFiles {
  PyObject_HEAD
};

void prepared_dealloc(PyObject* self) { free_instance(self); }

constexpr const char* kPreparedDoc =
    "Files identified for a volume without any RPC or upload; made by\n"
    "`VolumeNativeClient.prepare_files`.";

PyTypeObject* g_prepared_type = nullptr;

}  // namespace

PyTypeObject* prepared_files_type() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(prepared_dealloc)},
      {Py_tp_doc, const_cast<char*>(kPreparedDoc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "vireocompute._remote_call_native.PreparedFiles",
      sizeof(PyPreparedFiles),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  return once_heap_type(g_prepared_type, spec);
}

}  // namespace vireo::python
