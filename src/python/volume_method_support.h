// Shared pieces of the VolumeNativeClient methods: optional-argument conversions and the calling
// convention (arguments converted with the GIL, the operation run through the blocking bridge with
// the GIL released, then the result converted or the error raised as VolumeRpcError).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/call_limits.h"
#include "common/cancellation.h"
#include "python/blocking_bridge.h"
#include "python/call_timeout.h"
#include "python/volume_errors.h"
#include "volume_client/client.h"

namespace vireo::python {

// Conversions of parameters that default to None: the outer optional is empty when conversion
// failed (Python error set); the inner one is empty when the argument was omitted or None.
std::optional<std::optional<std::string>> optional_str(PyObject* object, const char* name);
std::optional<std::optional<std::uint64_t>> optional_u64(PyObject* object, const char* name);
std::optional<std::optional<std::int32_t>> optional_i32(PyObject* object, const char* name);

// A signed 32-bit int; OverflowError outside its range, the TypeError of args.h for non-ints.
std::optional<std::int32_t> arg_i32(PyObject* object, const char* name);

// A new reference to the client behind a VolumeNativeClient (`self`), or null with an error set
// (RuntimeError "VolumeNativeClient is closed" after close()).
std::shared_ptr<const volume_client::VolumeClient> client_of(PyObject* self);

// What bounds one call of `self`: its close() and the caller's `timeout`.
common::CallLimits call_limits_of(PyObject* self, const CallTimeout& timeout);

// Raises `error` as VolumeRpcError, or, when it is the refresh failure of a KeyboardInterrupt or
// SystemExit that the client's token refresher raised, that exception itself. A failure that
// close() caused raises RuntimeError "VolumeNativeClient is closed"; one that the deadline of
// `limits` caused raises VolumeRpcError("deadline_exceeded", ...) naming `timeout`. Returns null.
PyObject* raise_volume_error(PyObject* self, volume_client::VolumeClientError error,
                             const common::CallLimits& limits, const CallTimeout& timeout);

// Runs `operation(client, token)` (which returns a volume_client::Result<T>) with the GIL
// released, bounded by close() and `timeout`, then returns `convert(value)` (a new reference, GIL
// held) or raises the error.
// REQUIRES: the GIL; `operation` touches no PyObject.
template <typename Operation, typename Convert>
PyObject* run_volume_call(PyObject* self, const CallTimeout& timeout, Operation&& operation, Convert&& convert) {
  std::shared_ptr<const volume_client::VolumeClient> client = client_of(self);
  if (!client) return nullptr;
  const common::CallLimits limits = call_limits_of(self, timeout);
  auto outcome = run_blocking([&](const common::CancellationToken& token) { return operation(*client, token); }, limits);
  if (!outcome) return nullptr;  // interrupted: the signal handler's exception is set
  if (!*outcome) return raise_volume_error(self, std::move(outcome->error()), limits, timeout);
  return convert(std::move(**outcome));
}

}  // namespace vireo::python
