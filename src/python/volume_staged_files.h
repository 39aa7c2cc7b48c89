// The Python class `StagedFiles`: a handle on files uploaded (staged) but not yet committed.
// `StagedFiles()` makes an empty handle; staging methods of the client return filled ones.
#pragma once

#include <Python.h>

namespace vireo::python {

// The type, created once per process ("vireocompute._remote_call_native.StagedFiles"; not
// subclassable, no __dict__, no weak references). Borrowed reference, or null with an error.
PyTypeObject* staged_files_type();

}  // namespace vireo::python
