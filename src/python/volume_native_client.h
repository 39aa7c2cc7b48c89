// The Python class `VolumeNativeClient`: one volume client (bearer-token session) shared with the
// operations it runs. All instances run their blocking work on the process-wide executor.
#pragma once

#include <Python.h>

#include <memory>
#include <span>
#include <string>

#include "common/cancellation.h"

#include "python/shared_py_object.h"
#include "python/volume_token_refresher.h"
#include "volume_client/client.h"

namespace vireo::python {

// Instance layout. Methods take a new reference to `client` for the duration of a call, so an
// object released (or cleared by the garbage collector) while another thread's call runs is safe.
struct PyVolumeNativeClient {
  PyObject_HEAD
  std::shared_ptr<const volume_client::VolumeClient> client;  // null once closed
  // Cancelled by close(): the calls in flight end, later calls are refused.
  common::CancellationToken lifetime;
  std::string endpoint;  // for repr()
  // The Python token refresher, if any; also held by the client's session. Kept here so the
  // garbage collector can see (and break) cycles through it.
  std::shared_ptr<SharedPyObject> token_refresher;
  // Where that refresher keeps a KeyboardInterrupt or SystemExit for the method to raise; null
  // without a refresher.
  std::shared_ptr<RefresherInterrupt> refresher_interrupt;
};

inline constexpr char kVolumeClientClosedText[] = "VolumeNativeClient is closed";

// The type, created once per process ("vireocompute._remote_call_native.VolumeNativeClient";
// not subclassable, no __dict__, no weak references). Borrowed reference, or null with an error.
PyTypeObject* volume_native_client_type();

// Method tables of the class, one per group of methods; each ends without a sentinel.
std::span<const PyMethodDef> volume_catalogue_methods();
std::span<const PyMethodDef> volume_upload_methods();
std::span<const PyMethodDef> volume_download_methods();

}  // namespace vireo::python
