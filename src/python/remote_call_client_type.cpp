// Placeholder until this area's bindings land: registers nothing.
#include "python/registration.h"

namespace vireo::python {

int register_remote_call_client(PyObject* /*module*/) { return 0; }

}  // namespace vireo::python
