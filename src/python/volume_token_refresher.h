// The token refresher of a VolumeNativeClient: a Python callable asked for a new bearer token
// when the volume service rejects a call as unauthenticated.
#pragma once

#include <memory>
#include <string_view>

#include "python/shared_py_object.h"
#include "volume_client/session.h"

namespace vireo::python {

// KeyboardInterrupt and SystemExit (and their subclasses) raised by the refresher are the user's
// own interrupt or exit, not a refresh failure: the refresher keeps the exception here and fails
// the refresh, which ends the call at once; the method that made the call then raises the kept
// exception instead of a VolumeRpcError. Shared by a client object and its refresher.
// Thread safety: every member REQUIRES the GIL (which is what serialises them); the holder may be
// destroyed on any thread.
class RefresherInterrupt {
 public:
  // Keeps `exception` (a new reference is taken), replacing one kept earlier.
  void keep(PyObject* exception);
  // If an exception is kept, raises it (sets it as the pending exception), forgets it and
  // returns true.
  bool raise_kept();

 private:
  std::unique_ptr<SharedPyObject> kept_;
};

// The display prefix of every refresher failure.
inline constexpr std::string_view kRefresherFailurePrefix = "token refresher failed: ";

// A refresher that, each time it runs (on whichever library thread needs a new token): takes the
// GIL, calls `callable()` with no arguments and requires a str. A str becomes the new token (the
// session itself rejects an empty one). A raised exception, or a result that is not a str, gives
// the transport error "token refresher failed: <ExceptionType>: <message>" (a non-str result reads
// as "TypeError: '<type>' object cannot be converted to 'PyString'"). Once the interpreter is
// finalizing, the refresher fails without calling Python. It never raises into Python.
// KeyboardInterrupt and SystemExit are kept in `interrupt` (see above) and fail the refresh with
// the same kind of text.
volume_client::TokenRefresher make_python_token_refresher(std::shared_ptr<SharedPyObject> callable,
                                                          std::shared_ptr<RefresherInterrupt> interrupt);

}  // namespace vireo::python
