// Extension shell for `vireocompute._native`: everything lives in the shared core library, so this
// module and `_volume_native` expose the same type objects.
#include "python/core_api.h"

PyMODINIT_FUNC PyInit__native(void) { return vireo::python::init_native_module(); }
