#include "python/volume_errors.h"

#include <string_view>
#include <utility>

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

// Getters of the read-only `code` and `message` properties: args[0] and args[1] (None for an
// instance built by hand with fewer arguments).
PyObject* arg_at(PyObject* error, Py_ssize_t index) {
  PyRef args = PyRef::steal(PyObject_GetAttrString(error, "args"));
  if (!args) return nullptr;
  if (!PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) <= index) return Py_NewRef(Py_None);
  return Py_NewRef(PyTuple_GET_ITEM(args.get(), index));
}
PyObject* code_getter(PyObject*, PyObject* error) { return arg_at(error, 0); }
PyObject* message_getter(PyObject*, PyObject* error) { return arg_at(error, 1); }

PyMethodDef g_code_getter = {"code", code_getter, METH_O, nullptr};
PyMethodDef g_message_getter = {"message", message_getter, METH_O, nullptr};

// A class dictionary holding the two properties, or null with an error set.
PyObject* error_class_dict() {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<PyMethodDef*, const char*> properties[] = {
      {&g_code_getter, "The error code (args[0]): a Connect code such as \"not_found\", or \"transport\", "
                       "\"encode\", \"decode\"."},
      {&g_message_getter, "The error message (args[1])."},
  };
  for (const auto& [getter, doc] : properties) {
    PyRef function = PyRef::steal(PyCFunction_New(getter, nullptr));
    PyRef doc_text = PyRef::steal(PyUnicode_FromString(doc));
    if (!function || !doc_text) return nullptr;
    PyRef property = PyRef::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type),
                                                               function.get(), Py_None, Py_None, doc_text.get(),
                                                               nullptr));
    if (!property || PyDict_SetItemString(dict.get(), getter->ml_name, property.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* volume_rpc_error_type() {
  if (g_volume_rpc_error == nullptr) {
    PyRef dict = PyRef::steal(error_class_dict());
    if (!dict) return nullptr;
    g_volume_rpc_error = PyErr_NewExceptionWithDoc(
        "_volume_native.VolumeRpcError", "Raised on a volume RPC failure. `e.args == (code, message)`.",
        PyExc_RuntimeError, dict.get());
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
