// The bridge that routes the volume library's log records into Python's `logging` module, and the
// Python function `configure_volume_client_logging` that turns it on.
//
// Nothing is forwarded until the function is called. Records come from library threads; the
// bridge takes the GIL itself, does nothing once the interpreter is finalizing, and never lets a
// Python failure escape into the library (failed logging calls are dropped).
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "common/logging.h"
#include "python/export.h"

namespace vireo::python {

// A level name, trimmed of surrounding whitespace and compared without ASCII case:
// "off"/"none"/"disabled", "error", "warn"/"warning", "info", "debug", "trace". Anything else
// (empty included) gives nothing.
VIREO_TEST_API std::optional<common::LogLevel> parse_level_filter(std::string_view text);

// Adds `configure_volume_client_logging(level="info", logger_name="vireo.volume.client")`
// to `module` (the function object is created once per process).
int add_configure_volume_client_logging(PyObject* module);

}  // namespace vireo::python
