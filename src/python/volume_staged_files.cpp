/*
 * Wraps a vector of volume_upload::UploadedFile in a Python object that Python can create empty
 * and that C++ fills through new_staged_files. A borrow counter in each object guards the vector.
 * extend takes the target for writing and the source for reading, and staged_files_copy refuses a
 * handle held for writing. Callers get the files as a copy from staged_files_copy, which leaves
 * the handle free to grow.
 */
#include "python/volume_staged_files.h"

#include <new>
#include <string>

#include "python/args.h"
#include "python/heap_type.h"
#include "python/method_def.h"
#include "python/py_ref.h"

namespace vireo::python {
namespace {

using volume_upload::UploadedFile;

// Fields after the header are built by placement new in staged_new or new_staged_files and
// destroyed in staged_dealloc.
struct PyStagedFiles {
  PyObject_HEAD
  std::vector<UploadedFile> files;
  // 0: free; > 0: that many readers; -1: one writer.
  int borrow = 0;
};

PyStagedFiles* as_staged(PyObject* self) { return reinterpret_cast<PyStagedFiles*>(self); }

bool borrow_error() {
  PyErr_SetString(PyExc_RuntimeError, "StagedFiles is already borrowed");
  return false;
}

PyObject* staged_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!parse_tuple_and_dict("StagedFiles", {}, args, kwargs, {})) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&as_staged(self)->files) std::vector<UploadedFile>();
  as_staged(self)->borrow = 0;
  return self;
}

void staged_dealloc(PyObject* self) {
  as_staged(self)->files.~vector();
  free_instance(self);
}

Py_ssize_t staged_length(PyObject* self) { return static_cast<Py_ssize_t>(as_staged(self)->files.size()); }

// The bytes of content a staged file stands for (0 for content that names no size).
std::uint64_t content_size(const UploadedFile& file) {
  const auto& content = file.content;
  if (content.has_chunked()) return content.chunked().size();
  if (content.has_packed()) return content.packed().size();
  if (content.has_inline_()) return content.inline_().size();
  return 0;
}

PyObject* staged_repr(PyObject* self) {
  std::uint64_t bytes = 0;
  // Sums chunked, packed or inline sizes; e.g. a chunked file of 100 bytes and an inline one of 5
  // give "<StagedFiles files=2 bytes=105>".
  for (const auto& file : as_staged(self)->files) bytes += content_size(file);
  std::string text = "<StagedFiles files=" + std::to_string(as_staged(self)->files.size()) +
                     " bytes=" + std::to_string(bytes) + ">";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* staged_extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"other"}};
  PyObject* values[1];
  if (!parse_fastcall("extend", kParams, args, nargs, kwnames, values)) return nullptr;
  PyObject* other = values[0];
  // Other types raise TypeError before any borrow is taken.
  if (Py_TYPE(other) != staged_files_type()) {
    PyErr_Format(PyExc_TypeError, "argument 'other': expected StagedFiles, got '%s'", Py_TYPE(other)->tp_name);
    return nullptr;
  }
  // Holds a reference to other for the rest of the call.
  PyRef keep = PyRef::borrow(other);
  PyStagedFiles* target = as_staged(self);
  PyStagedFiles* from = as_staged(other);
  if (target->borrow != 0) return borrow_error(), nullptr;
  // Marked as written before other is checked, so extending a handle with itself sees -1 on other
  // and raises the borrow error.
  target->borrow = -1;
  if (from->borrow < 0) {
    // Releases the target's write borrow before failing, so the handle stays usable.
    target->borrow = 0;
    return borrow_error(), nullptr;
  }
  // other is held as a reader while its files are copied onto the end of the target.
  ++from->borrow;
  // Copies, not moves: other keeps its files, and duplicate paths are kept.
  target->files.insert(target->files.end(), from->files.begin(), from->files.end());
  --from->borrow;
  target->borrow = 0;
  Py_RETURN_NONE;
}

PyMethodDef kStagedMethods[] = {
    fastcall_method("extend", staged_extend,
                    "extend($self, other)\n--\n\n"
                    "Append copies of all of `other`'s staged files, in order (duplicate paths stay)."),
    {nullptr, nullptr, 0, nullptr},
};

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
      {Py_tp_repr, reinterpret_cast<void*>(staged_repr)},
      {Py_sq_length, reinterpret_cast<void*>(staged_length)},
      {Py_tp_methods, kStagedMethods},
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

PyObject* new_staged_files(std::vector<UploadedFile> files) {
  PyTypeObject* type = staged_files_type();
  if (type == nullptr) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&as_staged(self)->files) std::vector<UploadedFile>(std::move(files));
  as_staged(self)->borrow = 0;
  return self;
}

std::optional<std::vector<UploadedFile>> staged_files_copy(PyObject* object, const char* parameter) {
  if (Py_TYPE(object) != staged_files_type()) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected StagedFiles, got '%s'", parameter,
                 Py_TYPE(object)->tp_name);
    return std::nullopt;
  }
  // Readers are allowed; only a handle held for writing (-1) is refused.
  if (as_staged(object)->borrow < 0) {
    borrow_error();
    return std::nullopt;
  }
  // A copy, so later extends of the handle do not change what the caller got.
  return as_staged(object)->files;
}

}  // namespace vireo::python
