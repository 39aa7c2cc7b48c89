// Registration of `resolve_service_auth_context` in the module frame.
#pragma once

#include <Python.h>

namespace vireo::python {

int register_resolve_service_auth_context(PyObject* module);

}  // namespace vireo::python
