// Heap types created once per process.
//
// Types made from a spec whose flags lack Py_TPFLAGS_BASETYPE cannot be subclassed, and without
// dict/weaklist offsets their instances have no attribute dictionary and no weak references. The
// qualified name in the spec ("vireocompute._native.RemoteCallClient") sets both `__name__` and
// `__module__`. The cell keeps the type for the life of the process, so every module that adds it
// adds the very same object.
#pragma once

#include <Python.h>

namespace vireo::python {

// Returns a borrowed reference to the type kept in `cell`, creating it from `spec` on first use;
// null with a Python error set on failure. REQUIRES: the GIL (which also serialises creation).
PyTypeObject* once_heap_type(PyTypeObject*& cell, PyType_Spec& spec);

// The end of every tp_dealloc of these types: frees the instance's memory, then drops the
// reference each instance holds on its heap type. REQUIRES: the GIL; the instance's own members
// are already destroyed.
void free_instance(PyObject* self);

// Adds `object` to `module` under `name` (a new reference is taken). Returns 0 or -1 with an error.
int add_to_module(PyObject* module, const char* name, PyObject* object);

}  // namespace vireo::python
