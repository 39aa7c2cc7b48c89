// The one way the binding layer declares its functions and methods: every one uses the fast-call
// convention with keywords (arguments parsed by args.h) and carries a docstring that opens with
// its text signature ("name($self, a, b=None)\n--\n\n..."), so `inspect.signature` works.
//
//   PyObject* list_refs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
//   PyMethodDef methods[] = {fastcall_method("list_refs", list_refs, "list_refs($self, volume)\n--\n\n"), ...};
#pragma once

#include <Python.h>

namespace vireo::python {

using FastCallFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline PyMethodDef fastcall_method(const char* name, FastCallFunction function, const char* doc) {
  // CPython stores every kind of function as a PyCFunction and calls it by the flags.
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_FASTCALL | METH_KEYWORDS,
          doc};
}

}  // namespace vireo::python
