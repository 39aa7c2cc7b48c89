// Test hooks (for the test-only extension `_vireo_volume_testing`) that show how the upload,
// staging and preparation methods read their `source` argument, without running an operation.
// Parsed files come back as (path, kind, detail, metadata dict or None) tuples: kind "bytes" with
// (the bytes, the address of their first byte — equal to the caller's object's buffer when shared),
// "local" with the path, "remote" with (url, size). Metadata dicts hold the fields present: mode,
// uid, gid, seconds, nanos.
//
// REQUIRES: the GIL.
#pragma once

#include <Python.h>

#include "python/export.h"

namespace vireo::python::test_hooks {

// parse_py_file_metadata(object) as a metadata dict.
VIREO_TEST_API PyObject* parse_file_metadata(PyObject* object);

// parse_local_upload_source(source): ("directory", path) or ("files", [file tuples]).
VIREO_TEST_API PyObject* parse_upload_source(PyObject* source);

// The remote tuples of stage_remote: [file tuples].
VIREO_TEST_API PyObject* parse_remote_upload_source(PyObject* source);

// A StagedFiles handle holding one chunked file per (path, size) pair of `files`, as staging would
// leave it (the hash is made up).
VIREO_TEST_API PyObject* make_staged_files(PyObject* files);

}  // namespace vireo::python::test_hooks
