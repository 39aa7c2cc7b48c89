#include "python/volume_errors.h"

#include <string_view>

#include "python/py_ref.h"

namespace vireo::python {
namespace {

// Written once, under the GIL, and never freed: both modules hand out this same object.
PyObject* g_volume_rpc_error = nullptr;

PyObject* text(std::string_view value) {
  // Library texts are UTF-8; a stray invalid byte must not turn an error report into another error.
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

std::string_view code_of(const volume_client::VolumeClientError& error) {
  using Kind = volume_client::VolumeClientError::Kind;
  switch (error.kind()) {
    case Kind::connect: return volume_client::wire_str(error.code());
    case Kind::transport: return "transport";
    case Kind::encoding: return "encode";
    case Kind::decoding: return "decode";
  }
  return "transport";
}

}  // namespace

PyObject* volume_rpc_error_type() {
  if (g_volume_rpc_error == nullptr) {
    g_volume_rpc_error = PyErr_NewExceptionWithDoc(
        "_volume_native.VolumeRpcError", "Raised on a volume RPC failure. `e.args == (code, message)`.",
        PyExc_RuntimeError, nullptr);
  }
  return g_volume_rpc_error;
}

PyObject* to_py_err(volume_client::VolumeClientError&& error) {
  PyObject* type = volume_rpc_error_type();
  if (type == nullptr) return nullptr;
  PyRef code = PyRef::steal(text(code_of(error)));
  PyRef message = code ? PyRef::steal(text(error.message())) : PyRef();
  if (!message) return nullptr;
  PyRef args = PyRef::steal(PyTuple_Pack(2, code.get(), message.get()));
  if (args) PyErr_SetObject(type, args.get());
  return nullptr;
}

}  // namespace vireo::python
