// Registration of the volume bindings into `vireocompute._native` and `_volume_native`.
//
// Every object added here is created once per process (on the first registration) and the same
// object is added to both modules, so `_volume_native.VolumeNativeClient is
// vireocompute._native.VolumeNativeClient`.
#include "python/heap_type.h"
#include "python/registration.h"
#include "python/volume_errors.h"
#include "python/volume_logging_bridge.h"
#include "python/volume_native_client.h"
#include "python/volume_prepared_files.h"
#include "python/volume_result_dicts.h"
#include "python/volume_staged_files.h"

namespace vireo::python {
namespace {

int add_type(PyObject* module, const char* name, PyTypeObject* type) {
  return type == nullptr ? -1 : add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

}  // namespace

int register_volume_bindings(PyObject* module) {
  if (init_result_dict_keys() < 0) return -1;
  PyObject* error_type = volume_rpc_error_type();
  if (error_type == nullptr || add_to_module(module, "VolumeRpcError", error_type) < 0) return -1;
  if (add_type(module, "VolumeNativeClient", volume_native_client_type()) < 0) return -1;
  if (add_type(module, "StagedFiles", staged_files_type()) < 0) return -1;
  if (add_type(module, "PreparedFiles", prepared_files_type()) < 0) return -1;
  return add_configure_volume_client_logging(module);
}

}  // namespace vireo::python
