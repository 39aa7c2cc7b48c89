// Progress callbacks of the upload and download methods: the operation runs on a worker while the
// calling thread, which waits anyway, samples the engine's TransferProgress about ten times a
// second and calls the user's callable with the GIL held, once more at the end.
//
//   common::TransferProgress progress;
//   return run_volume_call_with_progress(self, callable, progress,
//       [&](const VolumeClient& client, const CancellationToken& token) { return engine(client, &progress, token); },
//       convert);
//
// The callable is called once before the operation starts (all zeros), then as above. It receives
// one dict {"files_done", "files_total", "bytes_done", "bytes_total",
// "objects_skipped"} (ints that only grow; totals grow as they become known; downloads skip
// nothing, so their "objects_skipped" is 0). Its return value is ignored; an exception it raises
// cancels the operation, which is waited for, and then propagates. Ctrl-C on the main thread
// cancels as with every other method. The engine never calls Python.
//
// REQUIRES: the GIL; `operation` touches no PyObject; `callable` is callable.
#pragma once

#include <Python.h>

#include <chrono>
#include <memory>
#include <utility>

#include "common/interruptible.h"
#include "python/py_ref.h"
#include "python/volume_method_support.h"
#include "common/transfer_progress.h"

namespace vireo::python {

// Calls `callable` with the dict of `snapshot`. False with the callable's exception set.
bool report_progress(PyObject* callable, const common::TransferProgressSnapshot& snapshot);

// `object` when it is None (null result, no error) or callable; otherwise TypeError
// "argument 'progress': expected a callable or None, got '<type>'" and false.
bool check_progress_argument(PyObject* object);

// The pause between two progress calls.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

template <typename Operation, typename Convert>
PyObject* run_volume_call_with_progress(PyObject* self, PyObject* callable,
                                        const common::TransferProgress& progress, const CallTimeout& timeout,
                                        Operation&& operation, Convert&& convert) {
  if (callable == nullptr || callable == Py_None) {
    return run_volume_call(self, timeout, std::forward<Operation>(operation), std::forward<Convert>(convert));
  }
  std::shared_ptr<const volume_client::VolumeClient> client = client_of(self);
  if (!client) return nullptr;
  const common::CallLimits limits = call_limits_of(self, timeout);
  PyRef keep_callable = PyRef::borrow(callable);
  // A first call before any work: a callable that refuses at once stops the operation before it
  // has stored or committed anything, however quickly the operation would have finished.
  if (!report_progress(callable, progress.snapshot())) return nullptr;
  auto run = [&](const common::CancellationToken& token) {
    auto binding = limits.bind(token);
    return operation(*client, token);
  };
  PyThreadState* saved = PyEval_SaveThread();
  auto outcome = common::run_interruptible(
      run,
      [&] {
        PyEval_RestoreThread(saved);
        // A pending signal handler's exception (KeyboardInterrupt) or the callable's own stays set
        // until the operation has returned, and ends the call.
        const bool stop = PyErr_CheckSignals() != 0 || !report_progress(callable, progress.snapshot());
        saved = PyEval_SaveThread();
        return stop;
      },
      kProgressInterval);
  PyEval_RestoreThread(saved);
  if (outcome.interrupted) return nullptr;
  if (!outcome.value) return raise_volume_error(self, std::move(outcome.value.error()), limits, timeout);
  if (!report_progress(callable, progress.snapshot())) return nullptr;
  return convert(std::move(*outcome.value));
}

}  // namespace vireo::python
