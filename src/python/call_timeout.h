// The keyword-only `timeout` of every blocking method: None for no deadline, or a finite,
// non-negative number of seconds (int or float). The deadline is measured on the monotonic clock
// from the moment the argument is converted.
//
//   auto timeout = arg_timeout(values[3]);
//   if (!timeout) return nullptr;                      // TypeError / ValueError set
//   ... run_blocking(operation, CallLimits(lifetime, timeout->deadline)) ...
//   if (limits.deadline_passed()) ... "... within " + timeout->text()
#pragma once

#include <Python.h>

#include <chrono>
#include <optional>
#include <string>

namespace vireo::python {

struct CallTimeout {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none without a timeout
  std::chrono::nanoseconds length{0};

  // The timeout in short form ("1.5s", "250ms"), for error messages.
  [[nodiscard]] std::string text() const;
};

// `object` may be null (argument omitted) or None. A bool, a non-number, NaN, an infinity or a
// negative number is refused: TypeError or ValueError "argument 'timeout': ...", and nullopt.
std::optional<CallTimeout> arg_timeout(PyObject* object);

}  // namespace vireo::python
