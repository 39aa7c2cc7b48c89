// The volume client's exception type and the one mapping of its errors into Python.
#pragma once

#include <Python.h>

#include "volume_client/error.h"

namespace vireo::python {

// `VolumeRpcError`, a RuntimeError subclass whose args are always (code, message), both str.
// Created once per process on first use; returns a borrowed reference, or null with an error set.
PyObject* volume_rpc_error_type();

// Raises `error` as VolumeRpcError(code, message) and returns null (for `return to_py_err(...)`):
//   Connect   -> (wire code, e.g. "not_found", the Connect message)
//   Transport -> ("transport", the text without its "transport error: " prefix)
//   Encoding  -> ("encode", the text)
//   Decoding  -> ("decode", the text)
PyObject* to_py_err(volume_client::VolumeClientError&& error);

}  // namespace vireo::python
