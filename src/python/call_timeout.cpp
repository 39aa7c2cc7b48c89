/*
 * Converts the Python `timeout` argument into an optional steady-clock deadline plus its length,
 * and formats that length for error messages.
 */
#include "python/call_timeout.h"

#include <cmath>

#include "common/duration_text.h"

namespace vireo::python {

std::string CallTimeout::text() const { return common::format_duration(length); }

std::optional<CallTimeout> arg_timeout(PyObject* object) {
  // Omitted and None both give no deadline and a zero length.
  if (object == nullptr || object == Py_None) return CallTimeout{};
  // bool is refused explicitly because it is an int subclass and would otherwise pass as 0 or 1
  // seconds.
  if (PyBool_Check(object) || !(PyLong_Check(object) || PyFloat_Check(object))) {
    PyErr_Format(PyExc_TypeError, "argument 'timeout': expected a number of seconds or None, got '%s'",
                 Py_TYPE(object)->tp_name);
    return std::nullopt;
  }
  const double seconds = PyFloat_AsDouble(object);  // an int too large for a double is an OverflowError
  // -1.0 is also a real value, so it means failure only when an error is set.
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      // Only OverflowError is replaced with the ValueError; any other conversion error stays as
      // raised.
      PyErr_SetString(PyExc_ValueError, "argument 'timeout': must be a finite number of seconds");
    }
    return std::nullopt;
  }
  if (!std::isfinite(seconds)) {
    PyErr_SetString(PyExc_ValueError, "argument 'timeout': must be a finite number of seconds");
    return std::nullopt;
  }
  if (seconds < 0) {
    PyErr_SetString(PyExc_ValueError, "argument 'timeout': must not be negative");
    return std::nullopt;
  }
  // Beyond a century the deadline cannot be told from none, and the clock would overflow.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  // Clamped before the cast. 1.5 gives 1,500,000,000 ns, and the century cap of about 3.15e18 ns
  // stays below the int64 limit of about 9.22e18.
  const auto length = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, kLongest) * 1e9));
  return CallTimeout{std::chrono::steady_clock::now() + length, length};
}

}  // namespace vireo::python
