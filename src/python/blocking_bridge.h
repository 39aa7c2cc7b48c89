// The blocking bridge: how a Python method runs a library operation.
//
// Call `run_blocking` with the GIL held, after every argument is converted. It releases the GIL,
// runs `operation(token)` and re-takes the GIL before returning, so other Python threads run
// meanwhile and several may share one client.
//
// On the main thread the operation runs on a worker of the shared Executor while this thread
// checks for signals every few milliseconds: a Ctrl-C (or any signal handler that raises) cancels
// the token and, once the operation has returned, `run_blocking` returns nullopt with the handler's
// exception (KeyboardInterrupt) set. When SIGINT's default handler is the only Python signal
// handler installed, the same is had without the hand-off to a worker: the operation runs on the
// main thread itself and a watcher cancels it on SIGINT (python/sigint_watch.h); a call made from
// inside such an operation (through a Python callback) runs inline as well, cancelled with it.
// Other threads never receive signals in Python, so there the operation simply runs on the
// calling thread.
//
//   auto result = run_blocking([&](const common::CancellationToken& token) { return client.call(req, token); });
//   if (!result) return nullptr;               // interrupted: KeyboardInterrupt is set
//   if (!*result) return to_py_err(...);       // the operation's own error
//
// `limits` adds the owning client's close() and the caller's deadline to what cancels the token;
// the caller asks `limits` afterwards which of them ended the call.
//
// REQUIRES: the GIL is held; `operation` touches no PyObject.
#pragma once

#include <Python.h>

#include <optional>
#include <type_traits>

#include "common/call_limits.h"
#include "common/cancellation.h"
#include "common/interruptible.h"
#include "python/export.h"
#include "python/gil.h"
#include "python/sigint_watch.h"

namespace vireo::python {

// True when the calling thread is the interpreter's main thread (the one that runs signal
// handlers). REQUIRES: the GIL.
VIREO_TEST_API bool on_main_thread();

template <typename Operation>
auto run_blocking(Operation&& operation, const common::CallLimits& limits = {})
    -> std::optional<std::invoke_result_t<Operation&, const common::CancellationToken&>> {
  auto bounded = [&](const common::CancellationToken& token) {
    auto binding = limits.bind(token);
    return operation(token);
  };
  if (!on_main_thread()) {
    common::CancellationToken token;  // no signal can reach this thread: only `limits` cancel it
    return std::optional(GilRelease::call([&] { return bounded(token); }));
  }
  {
    common::CancellationToken token;
    if (auto watch = InlineInterruptScope::try_arm(token)) {
      // A signal that arrived before the watcher was armed is handled now, before any work.
      if (PyErr_CheckSignals() != 0) return std::nullopt;
      auto value = GilRelease::call([&] { return bounded(token); });
      watch.reset();
      if (PyErr_CheckSignals() != 0) return std::nullopt;  // KeyboardInterrupt
      return std::optional(std::move(value));
    }
    if (auto outer = InlineInterruptScope::armed_token()) {
      // Nested in an operation that runs inline on this thread (it called back into Python, which
      // called again). Run inline too: handing off to a worker would leave the callback's
      // thread-bound state behind (a logging handler's lock held by this thread, say) and the
      // worker would wait for it forever. Ctrl-C cancels the enclosing operation, and this one.
      auto linked = outer->on_cancel([nested = token] { nested.cancel(); });
      auto value = GilRelease::call([&] { return bounded(token); });
      if (PyErr_CheckSignals() != 0) return std::nullopt;  // KeyboardInterrupt
      return std::optional(std::move(value));
    }
  }
  auto outcome = [&] {
    GilRelease released;
    return common::run_interruptible(bounded, [&released] {
      GilRelease::Reacquire held(released);
      return PyErr_CheckSignals() != 0;
    });
  }();
  if (outcome.interrupted) return std::nullopt;
  return std::optional(std::move(outcome.value));
}

}  // namespace vireo::python
