// PyRef: the one owning reference type of the binding layer.
//
// Reference rules: a PyRef owns exactly one strong reference. Build one with `steal` from a new
// reference (the result of most C API calls) or with `borrow` from a borrowed one (which adds a
// reference). `release()` hands the reference back to the caller (for returning to Python).
// No bare Py_DECREF should appear outside this type. All use requires the GIL.
#pragma once

#include <Python.h>

#include <utility>

namespace vireo::python {

class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(const PyRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  // Without an attached thread state the reference is leaked instead: the only way to get here is
  // a thread that the interpreter ended in a forced unwind (it tried to re-take the GIL after
  // finalization began) while Python objects were held, and touching them then would race the
  // finalizing interpreter.
  ~PyRef() {
    if (object_ != nullptr && PyThreadState_GetUnchecked() != nullptr) Py_DECREF(object_);
  }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace vireo::python
