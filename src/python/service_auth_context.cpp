// resolve_service_auth_context(): the service-auth settings from the process environment.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "python/py_ref.h"
#include "python/service_auth_context.h"
#include "service_auth/grpc_engine_target.h"

namespace vireo::python {
namespace {

constexpr const char* kExchangeTokenVar = "VIREO_REMOTE_AUTH_EXCHANGE_TOKEN";
constexpr const char* kApiServerVar = "VIREO_API_SERVER";
constexpr const char* kEnvironmentIdVar = "VIREO_ENVIRONMENT_ID";
constexpr const char* kGrpcEngineVar = "VIREO_GRPC_ENGINE";
constexpr long kRequestedPermissions[] = {2, 3, 4, 36, 11, 12, 14, 6};

// The variable's value when it is set, non-empty and valid Unicode; a value that is not valid
// Unicode counts as unset.
std::optional<std::string_view> non_empty_var(const char* name) {
  const char* value = std::getenv(name);
  // An empty value is treated the same as an unset one.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view text(value);
  if (!common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

PyObject* missing_variable(const char* name) {
  // For example, this produces "VIREO_API_SERVER must be set when VIREO_REMOTE_AUTH_EXCHANGE_TOKEN
  // is set".
  PyErr_Format(PyExc_RuntimeError, "%s must be set when %s is set", name, kExchangeTokenVar);
  return nullptr;
}

PyRef unicode(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// value is taken by value, so its reference is dropped whether or not insertion succeeds. A null
// value means its constructor already set an error, reported here as -1.
int set_item(PyObject* dict, const char* key, PyRef value) {
  if (!value) return -1;
  return PyDict_SetItemString(dict, key, value.get());
}

// Returns None when no exchange token is set, without looking at other variables. Once a token is
// present, the API server and environment id are both required.
PyObject* resolve_service_auth_context(PyObject* /*module*/, PyObject* /*unused*/) {
  auto exchange_token = non_empty_var(kExchangeTokenVar);
  if (!exchange_token) Py_RETURN_NONE;
  auto api_server = non_empty_var(kApiServerVar);
  if (!api_server) return missing_variable(kApiServerVar);
  auto environment_id = non_empty_var(kEnvironmentIdVar);
  if (!environment_id) return missing_variable(kEnvironmentIdVar);

  // Trailing slashes are stripped: "srv//" gives "srv", and a value made only of slashes gives an
  // empty endpoint.
  std::string_view auth_endpoint = *api_server;
  while (!auth_endpoint.empty() && auth_endpoint.back() == '/') auth_endpoint.remove_suffix(1);

  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // The list is created at full length, and PyList_SET_ITEM takes over each new int. A failure
  // partway leaves null slots, which the list's deallocation tolerates.
  PyRef permissions = PyRef::steal(PyList_New(std::size(kRequestedPermissions)));
  if (!permissions) return nullptr;
  for (std::size_t i = 0; i < std::size(kRequestedPermissions); ++i) {
    PyObject* item = PyLong_FromLong(kRequestedPermissions[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(permissions.get(), static_cast<Py_ssize_t>(i), item);
  }
  if (set_item(dict.get(), "auth_endpoint", unicode(auth_endpoint)) < 0 ||
      set_item(dict.get(), "exchange_token", unicode(*exchange_token)) < 0 ||
      set_item(dict.get(), "environment_id", unicode(*environment_id)) < 0 ||
      set_item(dict.get(), "requested_permissions", std::move(permissions)) < 0) {
    return nullptr;
  }
  // grpc_engine is always present: None unless VIREO_GRPC_ENGINE is set, otherwise a dict holding
  // the target and use_tls parsed from that URL.
  PyRef engine = PyRef::borrow(Py_None);
  if (auto engine_url = non_empty_var(kGrpcEngineVar)) {
    auto target = service_auth::grpc_engine_target_from_url(*engine_url);
    engine = PyRef::steal(PyDict_New());
    if (!engine) return nullptr;
    if (set_item(engine.get(), "target", unicode(target.target)) < 0 ||
        set_item(engine.get(), "use_tls", PyRef::borrow(target.use_tls ? Py_True : Py_False)) < 0) {
      return nullptr;
    }
  }
  if (set_item(dict.get(), "grpc_engine", std::move(engine)) < 0) return nullptr;
  return dict.release();
}

PyMethodDef kResolveServiceAuthContextDef = {
    "resolve_service_auth_context", resolve_service_auth_context, METH_NOARGS,
    "resolve_service_auth_context()\n--\n\n"};

}  // namespace

int register_resolve_service_auth_context(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // The module is bound as the function's self, and the module's name becomes its __module__.
  PyRef function = PyRef::steal(PyCFunction_NewEx(&kResolveServiceAuthContextDef, module, module_name.get()));
  if (!function) return -1;
  // PyModule_AddObjectRef takes its own reference, so function's reference is released on return
  // whether or not the add succeeds.
  return PyModule_AddObjectRef(module, "resolve_service_auth_context", function.get());
}

}  // namespace vireo::python
