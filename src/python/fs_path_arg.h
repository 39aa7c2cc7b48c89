// Local path arguments: a str or any os.PathLike, converted as os.fspath does, then to the bytes
// the operating system receives (str through the file-system encoding with surrogateescape, so a
// name that is not valid UTF-8 round-trips; bytes as given).
#pragma once

#include <Python.h>

#include <optional>
#include <string>

namespace vireo::python {

// The path bytes of `object`, or nullopt with the TypeError "argument '<name>': expected str,
// bytes or os.PathLike object, not <type>" (or the conversion's own error) set. A path holding a
// NUL character raises ValueError "argument '<name>': embedded null byte".
std::optional<std::string> arg_fs_path(PyObject* object, const char* name);

}  // namespace vireo::python
