// Path arguments: what Python calls a path-like object (str, bytes or any os.PathLike), as the
// file-system path the operating system is given.
//
//   auto local = arg_path(values[2], "local_path");   // str, pathlib.Path, any __fspath__ object
//   if (!local) return nullptr;                        // TypeError / ValueError naming the parameter
//
// The path goes through os.fspath (so `__fspath__` is honoured, and may return str or bytes); a
// str becomes bytes the way Python itself passes it to the system (the file-system encoding with
// surrogateescape, so undecodable names read from disk round-trip); bytes are taken as given.
// (Upload sources, where bytes are content, decide between content and path before this.)
//
// REQUIRES: the GIL. `__fspath__` may run Python code; the argument is held meanwhile.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "python/export.h"

namespace vireo::python {

// True for a str or an object whose type defines `__fspath__` (no Python code runs).
VIREO_TEST_API bool is_path_like(PyObject* object);

// The path's bytes, or nullopt with the error set: "argument '<name>': expected str, bytes or
// os.PathLike object, not <type>" (os.fspath's TypeError), the error `__fspath__` raised, or
// "argument '<name>': embedded null byte" (ValueError).
VIREO_TEST_API std::optional<std::string> arg_path(PyObject* object, const char* name);

}  // namespace vireo::python
