// Extension shell for `_volume_native`: the volume bindings of the shared core library.
#include "python/core_api.h"

PyMODINIT_FUNC PyInit__volume_native(void) { return vireo::python::init_volume_native_module(); }
