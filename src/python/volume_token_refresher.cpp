#include "python/volume_token_refresher.h"

#include <expected>
#include <string>

#include "common/secret_string.h"
#include "common/utf8.h"
#include "python/args.h"
#include "python/gil.h"
#include "python/py_ref.h"

namespace vireo::python {
namespace {

using volume_client::TokenResult;
using volume_client::VolumeClientError;

// The pending exception as Python shows it: "<qualified type name>: <str(exception)>". Clears it.
// REQUIRES: the GIL and a pending exception.
std::string take_exception_text() {
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  if (!exception) return "unknown error";
  std::string text;
  PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(exception.get())));
  auto name = type_name ? str_utf8(type_name.get()) : std::nullopt;
  text = name ? std::string(*name) : std::string("<unknown>");
  PyErr_Clear();
  text += ": ";
  PyRef shown = PyRef::steal(PyObject_Str(exception.get()));
  // Lone surrogates are kept through the encoding and then shown as U+FFFD, one per ill-formed
  // byte run, like any other invalid UTF-8.
  PyRef encoded = shown ? PyRef::steal(PyUnicode_AsEncodedString(shown.get(), "utf-8", "surrogatepass")) : PyRef();
  if (encoded) {
    text += common::utf8_lossy(std::string_view(
        PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))));
  } else {
    text += "<exception str() failed>";
  }
  PyErr_Clear();
  return text;
}

TokenResult failure(std::string reason) {
  return std::unexpected(VolumeClientError::transport(std::string(kRefresherFailurePrefix) + reason));
}

// Calls the refresher and converts its answer. REQUIRES: the GIL. Leaves no exception set.
TokenResult call_refresher(PyObject* callable, RefresherInterrupt& interrupt) {
  if (callable == nullptr) return failure("the refresher was released");
  PyRef result = PyRef::steal(PyObject_CallNoArgs(callable));
  if (!result) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
      PyRef exception = PyRef::steal(PyErr_GetRaisedException());
      interrupt.keep(exception.get());
      PyErr_SetRaisedException(Py_NewRef(exception.get()));  // for the text below
    }
    return failure(take_exception_text());
  }
  if (!PyUnicode_Check(result.get())) {
    set_conversion_error(result.get(), "PyString");
    return failure(take_exception_text());
  }
  auto token = str_utf8(result.get());
  if (!token) return failure(take_exception_text());
  return common::SecretString(*token);
}

}  // namespace

void RefresherInterrupt::keep(PyObject* exception) { kept_ = std::make_unique<SharedPyObject>(exception); }

bool RefresherInterrupt::raise_kept() {
  if (!kept_) return false;
  PyErr_SetRaisedException(Py_NewRef(kept_->get()));
  kept_.reset();
  return true;
}

volume_client::TokenRefresher make_python_token_refresher(std::shared_ptr<SharedPyObject> callable,
                                                          std::shared_ptr<RefresherInterrupt> interrupt) {
  return [callable = std::move(callable), interrupt = std::move(interrupt)]() -> TokenResult {
    GilAcquire gil;
    if (!gil.ok()) return failure("the Python interpreter is shutting down");
    // The thread may already hold the GIL with an exception pending; keep it intact.
    PyObject* pending = PyErr_GetRaisedException();
    TokenResult result = call_refresher(callable->get(), *interrupt);
    PyErr_SetRaisedException(pending);
    return result;
  };
}

}  // namespace vireo::python
