#include "python/volume_staged_files.h"

#include "python/args.h"
#include "python/heap_type.h"

namespace vireo::python {
namespace {

// Instance layout. The staged-file list joins it together with the staging methods that fill it.
struct PyStagedFiles {
  PyObject_HEAD
};

PyObject* staged_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!parse_tuple_and_dict("StagedFiles", {}, args, kwargs, {})) return nullptr;
  return type->tp_alloc(type, 0);
}

void staged_dealloc(PyObject* self) { free_instance(self); }

constexpr const char* kStagedDoc =
    "StagedFiles()\n--\n\n"
    "Files uploaded to a volume but not yet committed. Accumulate handles with `extend`,\n"
    "then land them as one version with `VolumeNativeClient.commit_staged`.";

PyTypeObject* g_staged_type = nullptr;

}  // namespace

PyTypeObject* staged_files_type() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(staged_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(staged_dealloc)},
      {Py_tp_doc, const_cast<char*>(kStagedDoc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "vireocompute._remote_call_native.StagedFiles",
      sizeof(PyStagedFiles),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  return once_heap_type(g_staged_type, spec);
}

}  // namespace vireo::python
