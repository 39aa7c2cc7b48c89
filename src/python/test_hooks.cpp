/*
 * Test-only operations run through the real run_blocking bridge: a sleep on the cancellation
 * token, and an operation that raises SIGINT itself and returns at once.
 */
#include "python/test_hooks.h"

#include <chrono>
#include <csignal>

#include "common/cancellation.h"
#include "python/blocking_bridge.h"

namespace vireo::python::test_hooks {

PyObject* blocking_sleep(long long milliseconds) {
  auto completed = run_blocking([milliseconds](const common::CancellationToken& token) {
    // wait_for is true when the token was cancelled, so the negation gives True only for a full
    // sleep.
    return !token.wait_for(std::chrono::milliseconds(milliseconds));
  });
  if (!completed) return nullptr;
  return PyBool_FromLong(*completed);
}

PyObject* signal_at_the_end() {
  auto done = run_blocking([](const common::CancellationToken&) {
    std::raise(SIGINT);
    return true;
  });
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace vireo::python::test_hooks
