// The token refresher of a VolumeNativeClient: a Python callable asked for a new bearer token
// when the volume service rejects a call as unauthenticated.
#pragma once

#include <memory>

#include "python/shared_py_object.h"
#include "volume_client/session.h"

namespace vireo::python {

// A refresher that, each time it runs (on whichever library thread needs a new token): takes the
// GIL, calls `callable()` with no arguments and requires a str. A str becomes the new token (the
// session itself rejects an empty one). A raised exception, or a result that is not a str, gives
// the transport error "token refresher failed: <ExceptionType>: <message>" (a non-str result reads
// as "TypeError: '<type>' object cannot be converted to 'PyString'"). Once the interpreter is
// finalizing, the refresher fails without calling Python. It never raises into Python.
volume_client::TokenRefresher make_python_token_refresher(std::shared_ptr<SharedPyObject> callable);

}  // namespace vireo::python
