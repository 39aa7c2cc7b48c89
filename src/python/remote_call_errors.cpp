/*
 * Turns remote call client errors into Python exceptions and result chunks into Python lists of
 * bytes. Each of the four exception types is made on first request by exception_type and stored in
 * its own cell, which the public accessors return. to_py_err chooses a type from the error's
 * status code, or from its being a transport error, builds the exception through
 * raise_text_with_details or raise_with_details, and sets it as the raised exception. Every path
 * returns null, so callers can return its result directly. Both chunks_to_pylist overloads move
 * the chunks into a local vector and release each entry once it has been copied into a bytes
 * object.
 */
#include "python/remote_call_errors.h"

#include <optional>

#include <utility>

#include "python/py_ref.h"

namespace vireo::python {
namespace {

constexpr int kGrpcNotFound = 5;
constexpr int kGrpcUnavailable = 14;

// Each cell is written once, under the GIL, and read-only afterwards.
PyObject* exception_type(PyObject*& cell, const char* qualified_name) {
  // The cell is written only when creation succeeds, so a failed attempt leaves it null and the
  // next call tries again.
  if (cell == nullptr) {
    cell = PyErr_NewException(qualified_name, PyExc_RuntimeError, nullptr);
    if (cell == nullptr) {
      // The creation error is taken out and chained as the cause of a RuntimeError with a fixed
      // message, so the caller sees both; the null cell is then returned with that error set.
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

// With "replace", bytes that are not valid UTF-8 become replacement characters instead of failing,
// so any status message or display text can reach Python.
PyObject* decode(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// If type is null, its creation error is already set; if decoding fails, that error stays set
// instead. Either way the result is null.
PyObject* raise_with_text(PyObject* type, const std::string& text) {
  if (type == nullptr) return nullptr;
  PyRef message = PyRef::steal(decode(text));
  if (message) PyErr_SetObject(type, message.get());
  return nullptr;
}

// Raises `type(*args)` carrying two instance attributes beside its args: `code` (the gRPC status
// code, or None when no status was received) and `message` (the status message, or the error
// text). Callers read them instead of unpacking args, whose shape differs between the types. They
// live on the instance: the types themselves stay plain RuntimeError subclasses.
PyObject* raise_with_details(PyObject* type, PyObject* args, std::optional<int> code, const std::string& message) {
  // A null type or args means an earlier step already set a Python error, which is passed on
  // unchanged.
  if (type == nullptr || args == nullptr) return nullptr;
  PyRef error = PyRef::steal(PyObject_Call(type, args, nullptr));
  if (!error) return nullptr;
  PyRef code_object = code ? PyRef::steal(PyLong_FromLong(*code)) : PyRef::borrow(Py_None);
  PyRef message_object = PyRef::steal(decode(message));
  // If either attribute cannot be set, the half-built exception is dropped with error and the
  // error from the failed step stays raised.
  if (!code_object || !message_object || PyObject_SetAttrString(error.get(), "code", code_object.get()) < 0 ||
      PyObject_SetAttrString(error.get(), "message", message_object.get()) < 0) {
    return nullptr;
  }
  // release hands the only reference to PyErr_SetRaisedException, which takes ownership of it.
  PyErr_SetRaisedException(error.release());
  return nullptr;
}

// The args tuple holds only text, while message is attached separately. For the unavailable type,
// args therefore shows the display text and .message shows the bare status message.
PyObject* raise_text_with_details(PyObject* type, const std::string& text, std::optional<int> code,
                                  const std::string& message) {
  if (type == nullptr) return nullptr;
  PyRef text_object = PyRef::steal(decode(text));
  if (!text_object) return nullptr;
  // A failed PyTuple_Pack leaves args null, which raise_with_details turns into a null return with
  // the error still set.
  PyRef args = PyRef::steal(PyTuple_Pack(1, text_object.get()));
  return raise_with_details(type, args.get(), code, message);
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

// Order matters: a status is checked first, then a transport error, and anything else falls back
// to a plain RuntimeError.
PyObject* to_py_err(remote_call_client::RemoteCallError&& error) {
  using remote_call_client::RemoteCallError;
  if (const auto* status = error.status()) {
    if (status->code == kGrpcNotFound) {
      return raise_text_with_details(remote_call_not_found_error_type(), status->message, status->code, status->message);
    }
    if (status->code == kGrpcUnavailable) {
      return raise_text_with_details(remote_call_unavailable_error_type(), error.display(), status->code,
                                     status->message);
    }
    PyObject* type = remote_call_status_error_type();
    if (type == nullptr) return nullptr;
    // For example, code 3 with message "bad" yields RemoteCallStatusError(3, 'bad'), with .code 3
    // and .message 'bad'.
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
    return raise_with_details(type, args.get(), status->code, status->message);
  }
  // A transport error has no status, so .code is None and .message repeats the display text.
  if (error.get_if<RemoteCallError::Transport>()) {
    const std::string text = error.display();
    return raise_text_with_details(remote_call_transport_error_type(), text, std::nullopt, text);
  }
  return raise_with_text(PyExc_RuntimeError, error.display());
}

PyObject* chunks_to_pylist(std::vector<std::string>&& chunks) {
  // On an early return, the partly filled list is dropped with list and the remaining strings are
  // freed with owned.
  std::vector<std::string> owned = std::move(chunks);  // released whatever happens below
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& chunk : owned) {
    PyRef item = PyRef::steal(PyBytes_FromStringAndSize(chunk.data(), static_cast<Py_ssize_t>(chunk.size())));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    // Freeing each string right after its copy caps the overlap. With ten 1 MiB chunks the peak is
    // about 11 MiB instead of 20 MiB.
    std::string().swap(chunk);
  }
  return list.release();
}

PyObject* chunks_to_pylist(std::vector<remote_call_client::ResultChunk>&& chunks) {
  std::vector<remote_call_client::ResultChunk> owned = std::move(chunks);  // released whatever happens below
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (auto& chunk : owned) {
    // The bytes object is allocated at the chunk's size with no contents, and copy_to fills its
    // buffer directly, so no contiguous intermediate string is built.
    PyRef item = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(chunk.size())));
    if (!item) return nullptr;
    chunk.copy_to(PyBytes_AS_STRING(item.get()));
    if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
    // Replacing the entry with a default ResultChunk stops this vector from holding the copied
    // data while later chunks are converted.
    chunk = remote_call_client::ResultChunk();
  }
  return list.release();
}

}  // namespace vireo::python
