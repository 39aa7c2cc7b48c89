// `_vireo_testing`: a test-only extension (never installed) that reaches the module frame's
// internals which no public method exposes directly: error mapping for every error variant, the
// chunk list conversion and the blocking bridge with an operation whose only wait is a cancellable
// sleep (python/test_hooks.h). It links the same core library as `vireocompute._native`, so it shares
// its exception types, and reaches only what the core exports (python/export.h).
#include <Python.h>

#include <chrono>
#include <string>
#include <vector>

#include "python/args.h"
#include "python/blocking_bridge.h"
#include "python/py_ref.h"
#include "python/remote_call_errors.h"
#include "python/test_hooks.h"
#include "remote_call_client/error.h"

namespace {

using vireo::remote_call_client::GrpcStatus;
using vireo::remote_call_client::RemoteCallError;

// raise_remote_call_error(kind, *payload): raises the Python exception `to_py_err` makes.
PyObject* raise_remote_call_error(PyObject*, PyObject* args) {
  const char *kind, *a = "", *b = "";
  long long number = 0;
  if (!PyArg_ParseTuple(args, "s|Lss", &kind, &number, &a, &b)) return nullptr;
  std::string k = kind;
  RemoteCallError::Variant variant = RemoteCallError::Runtime{a};
  if (k == "timeout") variant = RemoteCallError::Timeout{std::chrono::milliseconds(number)};
  else if (k == "invalid_endpoint") variant = RemoteCallError::InvalidEndpoint{a, b};
  else if (k == "invalid_metadata_key") variant = RemoteCallError::InvalidMetadataKey{a, RemoteCallError::kInvalidKeyReason};
  else if (k == "invalid_metadata_value") variant = RemoteCallError::InvalidMetadataValue{a, RemoteCallError::kInvalidValueReason};
  else if (k == "transport") variant = RemoteCallError::Transport{a};
  else if (k == "service_auth") variant = RemoteCallError::ServiceAuth{a};
  else if (k == "remote_call_failed") variant = RemoteCallError::RemoteCallFailed{a};
  else if (k == "runtime") variant = RemoteCallError::Runtime{a};
  else if (k == "status") return vireo::python::to_py_err(RemoteCallError::from_status(GrpcStatus{static_cast<int>(number), a, b, {}}));
  else {
    PyErr_Format(PyExc_ValueError, "unknown error kind %s", kind);
    return nullptr;
  }
  return vireo::python::to_py_err(RemoteCallError(std::move(variant)));
}

// chunks_to_pylist(list_of_bytes) -> list of new bytes objects.
PyObject* chunks_to_pylist(PyObject*, PyObject* list) {
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "expected a list");
    return nullptr;
  }
  std::vector<std::string> chunks;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    auto bytes = vireo::python::arg_bytes(PyList_GET_ITEM(list, i), "chunks");
    if (!bytes) return nullptr;
    chunks.emplace_back(*bytes);
  }
  return vireo::python::chunks_to_pylist(std::move(chunks));
}

// blocking_sleep(ms) -> True when the sleep completed, False when it was cancelled (only possible
// if a signal handler did not raise). Raises what a signal handler raises.
PyObject* blocking_sleep(PyObject*, PyObject* arg) {
  long long ms = PyLong_AsLongLong(arg);
  if (ms == -1 && PyErr_Occurred()) return nullptr;
  return vireo::python::test_hooks::blocking_sleep(ms);
}

// signal_at_the_end() -> raises KeyboardInterrupt: an operation that gets a Ctrl-C just as it
// finishes (the signal is raised on the calling thread, and the operation returns without waiting
// to be cancelled).
PyObject* signal_at_the_end(PyObject*, PyObject*) { return vireo::python::test_hooks::signal_at_the_end(); }

PyObject* on_main_thread(PyObject*, PyObject*) { return PyBool_FromLong(vireo::python::on_main_thread()); }

PyMethodDef kMethods[] = {
    {"raise_remote_call_error", raise_remote_call_error, METH_VARARGS, nullptr},
    {"chunks_to_pylist", chunks_to_pylist, METH_O, nullptr},
    {"blocking_sleep", blocking_sleep, METH_O, nullptr},
    {"signal_at_the_end", signal_at_the_end, METH_NOARGS, nullptr},
    {"on_main_thread", on_main_thread, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vireo_testing", nullptr, -1, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vireo_testing(void) { return PyModule_Create(&kModule); }
