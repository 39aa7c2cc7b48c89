// Placeholder until this area's bindings land: registers nothing.
#include "python/registration.h"

namespace vireo::python {

int register_volume_bindings(PyObject* /*module*/) { return 0; }

}  // namespace vireo::python
