#include "python/path_argument.h"

#include <string_view>

#include "python/args.h"
#include "python/py_ref.h"

namespace vireo::python {

bool is_path_like(PyObject* object) {
  if (PyUnicode_Check(object)) return true;
  // Looked up on the type, as os.fspath does: an instance attribute does not make a path.
  const int found = PyObject_HasAttrStringWithError(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__");
  if (found < 0) PyErr_Clear();
  return found > 0;
}

std::optional<std::string> arg_path(PyObject* object, const char* name) {
  PyRef owned = PyRef::borrow(object);  // kept alive while __fspath__ runs
  PyRef path = PyRef::steal(PyOS_FSPath(owned.get()));
  if (!path) {
    argument_error(name);
    return std::nullopt;
  }
  PyRef encoded = PyUnicode_Check(path.get()) ? PyRef::steal(PyUnicode_EncodeFSDefault(path.get())) : path;
  if (!encoded) return std::nullopt;
  std::string bytes(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  if (bytes.find('\0') != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "argument '%s': embedded null byte", name);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace vireo::python
