// Hooks through which each area adds its Python objects to the module being built.
//
// The module frame calls them in its fixed registration order; each returns 0 on success or -1 with
// a Python error set (which then becomes the import error). They run with the GIL held.
#pragma once

#include <Python.h>

namespace vireo::python {

// Adds the `RemoteCallClient` class.
int register_remote_call_client(PyObject* module);

// Adds the `notebook_source_dependencies` function.
int register_notebook_source_dependencies(PyObject* module);

// Adds `VolumeRpcError`, `VolumeNativeClient`, `StagedFiles`, `PreparedFiles` and
// `configure_volume_client_logging`. Called by both `_native` and `_volume_native`; the objects it
// adds are created once per process so both modules expose the same type objects.
int register_volume_bindings(PyObject* module);

}  // namespace vireo::python
