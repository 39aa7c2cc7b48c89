// The remote call client's exception types and the conversions every remote-call method ends with.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "python/export.h"
#include "remote_call_client/error.h"
#include "remote_call_client/result_chunk.h"

namespace vireo::python {

// The four exception types, siblings directly under RuntimeError. Each is created once per process
// on first use and kept; returns a borrowed reference, or null with a Python error set.
PyObject* remote_call_status_error_type();
PyObject* remote_call_unavailable_error_type();
PyObject* remote_call_not_found_error_type();
PyObject* remote_call_transport_error_type();

// Raises `error` as its Python exception and returns null (for `return to_py_err(...)`):
//   Status NOT_FOUND  -> RemoteCallNotFoundError(status message)
//   Status UNAVAILABLE-> RemoteCallUnavailableError(display text)
//   Status other code -> RemoteCallStatusError((code, status message))
//   Transport         -> RemoteCallTransportError(display text)
//   anything else     -> RuntimeError(display text)
VIREO_TEST_API PyObject* to_py_err(remote_call_client::RemoteCallError&& error);

// A new list of `bytes`, one per chunk in order; consumes the chunks. Null with an error on failure.
VIREO_TEST_API PyObject* chunks_to_pylist(std::vector<std::string>&& chunks);
// The same for result chunks that may still sit in received gRPC buffers (copied once, into the
// bytes objects).
PyObject* chunks_to_pylist(std::vector<remote_call_client::ResultChunk>&& chunks);

}  // namespace vireo::python
