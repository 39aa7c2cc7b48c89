// The context-manager protocol and repr shared by the closable clients: `with Client(...) as c:`
// closes the client when the block ends, and repr shows the endpoint (never a credential) and
// whether the client is closed.
//
//   fastcall_method("__enter__", enter_method<is_open, kClosedText>, "__enter__($self)\n--\n\n"),
//   fastcall_method("__exit__", exit_by_closing<client_close>, "__exit__($self, exc_type, ...)..."),
//   {Py_tp_repr, ...}  -> return endpoint_repr("RemoteCallClient", endpoint, closed);
#pragma once

#include <Python.h>

#include <string_view>

#include "python/args.h"
#include "python/method_def.h"
#include "python/py_ref.h"

namespace vireo::python {

// "<Class endpoint='...'>" or "<Class endpoint='...' closed>".
PyObject* endpoint_repr(const char* class_name, std::string_view endpoint, bool closed);

// __enter__(): the client itself, or RuntimeError `closed_text` once it is closed.
template <bool (*IsOpen)(PyObject*), const char* ClosedText>
PyObject* enter_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_fastcall("__enter__", {}, args, nargs, kwnames, {})) return nullptr;
  if (!IsOpen(self)) {
    PyErr_SetString(PyExc_RuntimeError, ClosedText);
    return nullptr;
  }
  return Py_NewRef(self);
}

inline constexpr Param kExitParams[] = {{"exc_type"}, {"exc_value"}, {"traceback"}};

// __exit__(exc_type, exc_value, traceback): close(), then False so that an exception leaving the
// block propagates.
template <FastCallFunction Close>
PyObject* exit_by_closing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* values[3];
  if (!parse_fastcall("__exit__", kExitParams, args, nargs, kwnames, values)) return nullptr;
  PyRef closed = PyRef::steal(Close(self, nullptr, 0, nullptr));
  if (!closed) return nullptr;
  Py_RETURN_FALSE;
}

}  // namespace vireo::python
