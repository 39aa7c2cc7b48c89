// The Python class `PreparedFiles`: files identified (hashed, commit id computed) but not yet
// uploaded. Only `VolumeNativeClient.prepare_files` creates them; Python cannot construct one.
// Read-only properties `ref_name` and `commit_id`; `len()` counts the files.
#pragma once

#include <Python.h>

#include <optional>

#include "volume_upload/upload_model.h"

namespace vireo::python {

// The type, created once per process ("vireocompute._remote_call_native.PreparedFiles"; not
// subclassable, not instantiable from Python, no __dict__, no weak references). Borrowed
// reference, or null with an error.
PyTypeObject* prepared_files_type();

// A new handle holding `prepared`; null with an error set.
PyObject* new_prepared_files(volume_upload::PreparedFiles prepared);

// A copy of what `object` holds, which must be a PreparedFiles handle (else TypeError
// "argument '<parameter>': expected PreparedFiles, got '<type>'"); nullopt with the error set.
std::optional<volume_upload::PreparedFiles> prepared_files_copy(PyObject* object, const char* parameter);

}  // namespace vireo::python
