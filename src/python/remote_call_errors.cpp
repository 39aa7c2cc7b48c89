#include "python/remote_call_errors.h"

#include <utility>

#include "python/py_ref.h"

namespace vireo::python {
namespace {

constexpr int kGrpcNotFound = 5;
constexpr int kGrpcUnavailable = 14;

// Each cell is written once, under the GIL, and read-only afterwards.
PyObject* exception_type(PyObject*& cell, const char* qualified_name) {
  if (cell == nullptr) {
    cell = PyErr_NewException(qualified_name, PyExc_RuntimeError, nullptr);
    if (cell == nullptr) {
      PyObject* cause = PyErr_GetRaisedException();
      PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
      PyObject* error = PyErr_GetRaisedException();
      PyException_SetCause(error, cause);
      PyErr_SetRaisedException(error);
    }
  }
  return cell;
}

PyObject* g_status_error = nullptr;
PyObject* g_unavailable_error = nullptr;
PyObject* g_not_found_error = nullptr;
PyObject* g_transport_error = nullptr;

PyObject* raise_with_text(PyObject* type, const std::string& text) {
  if (type == nullptr) return nullptr;
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

}  // namespace

PyObject* remote_call_status_error_type() {
  return exception_type(g_status_error, "vireocompute._native.RemoteCallStatusError");
}
PyObject* remote_call_unavailable_error_type() {
  return exception_type(g_unavailable_error, "vireocompute._native.RemoteCallUnavailableError");
}
PyObject* remote_call_not_found_error_type() {
  return exception_type(g_not_found_error, "vireocompute._native.RemoteCallNotFoundError");
}
PyObject* remote_call_transport_error_type() {
  return exception_type(g_transport_error, "vireocompute._native.RemoteCallTransportError");
}

PyObject* to_py_err(remote_call_client::RemoteCallError&& error) {
  using remote_call_client::RemoteCallError;
  if (const auto* status = error.status()) {
    if (status->code == kGrpcNotFound) return raise_with_text(remote_call_not_found_error_type(), status->message);
    if (status->code == kGrpcUnavailable) return raise_with_text(remote_call_unavailable_error_type(), error.display());
    PyObject* type = remote_call_status_error_type();
    if (type == nullptr) return nullptr;
    PyRef args = PyRef::steal(Py_BuildValue("(is#)", status->code, status->message.data(),
                                            static_cast<Py_ssize_t>(status->message.size())));
    if (!args) {
      // A message that is not UTF-8 still reaches Python, with replacement characters.
      PyErr_Clear();
      PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(status->message.data(),
                                                        static_cast<Py_ssize_t>(status->message.size()), "replace"));
      if (!message) return nullptr;
      args = PyRef::steal(Py_BuildValue("(iO)", status->code, message.get()));
      if (!args) return nullptr;
    }
    PyErr_SetObject(type, args.get());
    return nullptr;
  }
  if (error.get_if<RemoteCallError::Transport>()) return raise_with_text(remote_call_transport_error_type(), error.display());
  return raise_with_text(PyExc_RuntimeError, error.display());
}

PyObject* chunks_to_pylist(std::vector<std::string>&& chunks) {
  std::vector<std::string> owned = std::move(chunks);  // released whatever happens below
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& chunk : owned) {
    PyRef item = PyRef::steal(PyBytes_FromStringAndSize(chunk.data(), static_cast<Py_ssize_t>(chunk.size())));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    std::string().swap(chunk);
  }
  return list.release();
}

PyObject* chunks_to_pylist(std::vector<remote_call_client::ResultChunk>&& chunks) {
  std::vector<remote_call_client::ResultChunk> owned = std::move(chunks);  // released whatever happens below
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& chunk : owned) {
    PyRef item = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(chunk.size())));
    if (!item) return nullptr;
    chunk.copy_to(PyBytes_AS_STRING(item.get()));
    if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
    chunk = remote_call_client::ResultChunk();
  }
  return list.release();
}

}  // namespace vireo::python
