// SharedPyObject: a strong reference to a Python object owned by C++ code that may run, and be
// destroyed, on any thread (library workers included).
//
// Construction requires the GIL. The destructor takes the GIL itself to drop the reference; once
// the interpreter is finalizing it leaks the reference instead, since Python may no longer be
// called. Hold it through std::shared_ptr when several C++ owners share one Python object.
#pragma once

#include <Python.h>

namespace vireo::python {

class SharedPyObject {
 public:
  // Takes a new reference to `object`. REQUIRES: the GIL.
  explicit SharedPyObject(PyObject* object) noexcept : object_(Py_NewRef(object)) {}
  SharedPyObject(const SharedPyObject&) = delete;
  SharedPyObject& operator=(const SharedPyObject&) = delete;
  ~SharedPyObject() { reset(); }

  // The object, or null after `reset`. Using it REQUIRES the GIL.
  [[nodiscard]] PyObject* get() const noexcept { return object_; }

  // Drops the reference now (the garbage collector breaks reference cycles this way). Takes the
  // GIL if this thread does not hold it; a no-op once the interpreter is finalizing.
  void reset();

 private:
  PyObject* object_;
};

}  // namespace vireo::python
