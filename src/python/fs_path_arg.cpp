/*
 * Turns a path argument into the byte string the OS receives, in three steps: os.fspath, encoding
 * of a str result, and a NUL check. Each failure is reported against the parameter name.
 */
#include "python/fs_path_arg.h"

#include <string_view>

#include "python/args.h"
#include "python/py_ref.h"

namespace vireo::python {

std::optional<std::string> arg_fs_path(PyObject* object, const char* name) {
  PyRef path = PyRef::steal(PyOS_FSPath(object));
  if (!path) {
    argument_error(name);
    return std::nullopt;
  }
  // PyOS_FSPath yields str or bytes. Bytes are shared as they are, and a str is encoded.
  PyRef encoded = PyUnicode_Check(path.get()) ? PyRef::steal(PyUnicode_EncodeFSDefault(path.get())) : path;
  if (!encoded) {
    argument_error(name);
    return std::nullopt;
  }
  std::string_view bytes(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  // A NUL would cut the path short once it is passed on as a C string.
  if (bytes.find('\0') != std::string_view::npos) {
    PyErr_Format(PyExc_ValueError, "argument '%s': embedded null byte", name);
    return std::nullopt;
  }
  return std::string(bytes);
}

}  // namespace vireo::python
