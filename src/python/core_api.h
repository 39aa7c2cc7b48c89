// Entry points the thin extension shells call. The core library hides every other symbol
// (python/export.h).
#pragma once

#include <Python.h>

#include "python/export.h"

namespace vireo::python {

// Builds (once per process) the `vireocompute._native` module.
VIREO_CORE_API PyObject* init_native_module();

// Builds (once per process) the `_volume_native` module.
VIREO_CORE_API PyObject* init_volume_native_module();

}  // namespace vireo::python
