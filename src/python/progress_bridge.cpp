/*
 * Builds the five-key dict a progress callable receives and checks the progress argument up front;
 * a false result always leaves a Python error set.
 */
#include "python/progress_bridge.h"

namespace vireo::python {

bool report_progress(PyObject* callable, const common::TransferProgressSnapshot& snapshot) {
  // The K format reads unsigned long long, so each counter is cast to that width.
  PyRef values = PyRef::steal(Py_BuildValue(
      "{s:K,s:K,s:K,s:K,s:K}", "files_done", static_cast<unsigned long long>(snapshot.files_done), "files_total",
      static_cast<unsigned long long>(snapshot.files_total), "bytes_done", static_cast<unsigned long long>(snapshot.bytes_done),
      "bytes_total", static_cast<unsigned long long>(snapshot.bytes_total), "objects_skipped",
      static_cast<unsigned long long>(snapshot.objects_skipped)));
  if (!values) return false;
  PyRef result = PyRef::steal(PyObject_CallOneArg(callable, values.get()));
  // The returned value itself is dropped; only whether the call raised counts.
  return static_cast<bool>(result);
}

bool check_progress_argument(PyObject* object) {
  if (object == nullptr || object == Py_None || PyCallable_Check(object)) return true;
  PyErr_Format(PyExc_TypeError, "argument 'progress': expected a callable or None, got '%s'",
               Py_TYPE(object)->tp_name);
  return false;
}

}  // namespace vireo::python
