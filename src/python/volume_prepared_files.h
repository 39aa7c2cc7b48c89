// The Python class `PreparedFiles`: files identified (hashed, commit id computed) but not yet
// uploaded. Only `VolumeNativeClient.prepare_files` creates them; Python cannot construct one.
#pragma once

#include <Python.h>

namespace vireo::python {

// The type, created once per process ("vireocompute._remote_call_native.PreparedFiles"; not
// subclassable, not instantiable from Python, no __dict__, no weak references). Borrowed
// reference, or null with an error.
PyTypeObject* prepared_files_type();

}  // namespace vireo::python
