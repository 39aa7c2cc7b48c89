/*
 * Builds the repr text of the closable clients from their endpoint and closed state.
 */
#include "python/client_lifecycle.h"

namespace vireo::python {

PyObject* endpoint_repr(const char* class_name, std::string_view endpoint, bool closed) {
  // With "replace", invalid UTF-8 in the endpoint does not make the repr fail.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(endpoint.data(), static_cast<Py_ssize_t>(endpoint.size()), "replace"));
  if (!text) return nullptr;
  return PyUnicode_FromFormat(closed ? "<%s endpoint=%R closed>" : "<%s endpoint=%R>", class_name, text.get());
}

}  // namespace vireo::python
