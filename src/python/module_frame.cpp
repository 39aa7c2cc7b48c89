// The module frame: creation of `vireocompute._native` and `_volume_native`, their registration
// order, the per-process module cache and the refusal of sub-interpreters.
#include "python/core_api.h"
#include "python/py_ref.h"
#include "python/registration.h"
#include "python/remote_call_errors.h"
#include "python/service_auth_context.h"

namespace vireo::python {
namespace {

PyModuleDef g_native_def = {PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyModuleDef g_volume_native_def = {PyModuleDef_HEAD_INIT, "_volume_native", nullptr, 0, nullptr, nullptr, nullptr,
                                   nullptr, nullptr};

// A module built once per process and handed out again on repeated initialisation. The first
// interpreter to build it owns it; the types and functions it holds are bound to that interpreter.
struct CachedModule {
  PyObject* module = nullptr;
  PyInterpreterState* interpreter = nullptr;
};

using RegistrationStep = int (*)(PyObject*);

int add_exception(PyObject* module, const char* name, PyObject* (*type)()) {
  PyObject* object = type();
  return object == nullptr ? -1 : PyModule_AddObjectRef(module, name, object);
}

int add_status_error(PyObject* m) { return add_exception(m, "RemoteCallStatusError", remote_call_status_error_type); }
int add_unavailable_error(PyObject* m) {
  return add_exception(m, "RemoteCallUnavailableError", remote_call_unavailable_error_type);
}
int add_not_found_error(PyObject* m) {
  return add_exception(m, "RemoteCallNotFoundError", remote_call_not_found_error_type);
}
int add_transport_error(PyObject* m) {
  return add_exception(m, "RemoteCallTransportError", remote_call_transport_error_type);
}

template <std::size_t N>
PyObject* init_cached(CachedModule& cache, PyModuleDef& def, const char* qualified_name,
                      const RegistrationStep (&steps)[N]) {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (cache.module != nullptr) {
    if (cache.interpreter != interpreter) {
      PyErr_Format(PyExc_ImportError, "%s: sub-interpreters are not supported", qualified_name);
      return nullptr;
    }
    return Py_NewRef(cache.module);
  }
  if (cache.interpreter != nullptr && cache.interpreter != interpreter) {
    PyErr_Format(PyExc_ImportError, "%s: sub-interpreters are not supported", qualified_name);
    return nullptr;
  }
  cache.interpreter = interpreter;
  PyRef module = PyRef::steal(PyModule_Create(&def));
  if (!module) return nullptr;
  for (RegistrationStep step : steps) {
    if (step(module.get()) < 0) return nullptr;  // the half-built module is discarded
  }
  cache.module = Py_NewRef(module.get());  // kept for the life of the process
  return module.release();
}

CachedModule g_native;
CachedModule g_volume_native;

}  // namespace

PyObject* init_native_module() {
  static constexpr RegistrationStep kSteps[] = {
      register_remote_call_client,
      register_notebook_source_dependencies,
      add_status_error,
      add_unavailable_error,
      add_not_found_error,
      add_transport_error,
      register_resolve_service_auth_context,
      register_volume_bindings,
  };
  return init_cached(g_native, g_native_def, "vireocompute._native", kSteps);
}

PyObject* init_volume_native_module() {
  static constexpr RegistrationStep kSteps[] = {register_volume_bindings};
  return init_cached(g_volume_native, g_volume_native_def, "_volume_native", kSteps);
}

}  // namespace vireo::python
