// The Python class `StagedFiles`: a handle on files uploaded (staged) but not yet committed.
// `StagedFiles()` makes an empty handle; staging methods of the client return filled ones;
// `extend(other)` appends copies of another handle's files; `len()` counts them.
//
// The handle's list is guarded by a borrow flag: `extend` borrows itself for writing and `other`
// for reading, so extending a handle with itself fails with RuntimeError "StagedFiles is already
// borrowed". Methods that take a handle copy its files while they hold the GIL, so a handle may be
// extended in one thread while a commit of an earlier copy runs in another.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "volume_upload/upload_model.h"

namespace vireo::python {

// The type, created once per process ("vireocompute._remote_call_native.StagedFiles"; not
// subclassable, no __dict__, no weak references). Borrowed reference, or null with an error.
PyTypeObject* staged_files_type();

// A new handle holding `files`; null with an error set.
PyObject* new_staged_files(std::vector<volume_upload::UploadedFile> files);

// A copy of the files of `object`, which must be a StagedFiles handle (else TypeError
// "argument '<parameter>': expected StagedFiles, got '<type>'"); nullopt with the error set.
std::optional<std::vector<volume_upload::UploadedFile>> staged_files_copy(PyObject* object, const char* parameter);

}  // namespace vireo::python
