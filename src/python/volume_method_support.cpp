/*
 * Converts the None-defaulting arguments of the VolumeNativeClient methods and turns a finished
 * call's failure into the right Python exception. The optional_* helpers share one shape: None
 * gives an engaged outer optional holding an empty inner one, a failed conversion gives an empty
 * outer optional with the Python error left set. client_of, call_limits_of and raise_volume_error
 * all cast `self` to PyVolumeNativeClient, so `self` must be an instance of that type.
 * raise_volume_error checks close() first, then the deadline, then a kept refresher interrupt, and
 * only then maps the library error.
 */
#include "python/volume_method_support.h"

#include <limits>

#include "python/args.h"
#include "python/volume_native_client.h"

namespace vireo::python {

std::optional<std::optional<std::string>> optional_str(PyObject* object, const char* name) {
  // std::in_place builds an engaged outer optional whose inner optional is empty, which callers
  // read as "omitted", distinct from an empty outer optional (failed conversion).
  if (is_none(object)) return std::optional<std::optional<std::string>>(std::in_place);  // omitted
  auto value = arg_str(object, name);
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

std::optional<std::optional<std::uint64_t>> optional_u64(PyObject* object, const char* name) {
  if (is_none(object)) return std::optional<std::optional<std::uint64_t>>(std::in_place);  // omitted
  auto value = arg_u64(object, name);
  if (!value) return std::nullopt;
  return std::optional<std::uint64_t>(*value);
}

std::optional<std::int32_t> arg_i32(PyObject* object, const char* name) {
  auto value = arg_i64(object, name);
  if (!value) {
    // Values past 64 bits overflow inside arg_i64 with the 64-bit text; say what the limit is.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
      argument_error(name);
    }
    return std::nullopt;
  }
  // The range check runs on the 64-bit value: 2147483648 passes arg_i64 and is refused here with
  // the same message as a value past 64 bits.
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
    argument_error(name);
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

std::optional<std::optional<std::int32_t>> optional_i32(PyObject* object, const char* name) {
  if (is_none(object)) return std::optional<std::optional<std::int32_t>>(std::in_place);  // omitted
  auto value = arg_i32(object, name);
  if (!value) return std::nullopt;
  return std::optional<std::int32_t>(*value);
}

std::shared_ptr<const volume_client::VolumeClient> client_of(PyObject* self) {
  auto* object = reinterpret_cast<PyVolumeNativeClient*>(self);
  if (!object->client) {
    PyErr_SetString(PyExc_RuntimeError, object->lifetime.is_cancelled() ? kVolumeClientClosedText
                                                                        : "VolumeNativeClient is not initialized");
    return nullptr;
  }
  return object->client;
}

common::CallLimits call_limits_of(PyObject* self, const CallTimeout& timeout) {
  return common::CallLimits(reinterpret_cast<PyVolumeNativeClient*>(self)->lifetime, timeout.deadline);
}

PyObject* raise_volume_error(PyObject* self, volume_client::VolumeClientError error,
                             const common::CallLimits& limits, const CallTimeout& timeout) {
  auto* object = reinterpret_cast<PyVolumeNativeClient*>(self);
  // A call cut short by close() may also have a passed deadline or a refresher failure; close() is
  // checked first, so it wins.
  if (limits.closed()) {
    PyErr_SetString(PyExc_RuntimeError, kVolumeClientClosedText);
    return nullptr;
  }
  if (limits.deadline_passed()) {
    return to_py_err(volume_client::VolumeClientError::connect(
        volume_client::ConnectCode::deadline_exceeded,
        "the operation did not complete within its timeout of " + timeout.text()));
  }
  // Only a transport error whose message starts with the refresher prefix qualifies, and only when
  // raise_kept() reports true is null returned with that kept exception; otherwise the error falls
  // through to the usual VolumeRpcError mapping.
  if (object->refresher_interrupt && error.is_transport() && error.message().starts_with(kRefresherFailurePrefix) &&
      object->refresher_interrupt->raise_kept()) {
    return nullptr;
  }
  return to_py_err(std::move(error));
}

}  // namespace vireo::python
