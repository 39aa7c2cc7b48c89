#include "python/shared_py_object.h"

#include <utility>

#include "python/gil.h"
#include "python/py_ref.h"

namespace vireo::python {

void SharedPyObject::reset() {
  if (object_ == nullptr) return;
  GilAcquire gil;
  if (!gil.ok()) return;  // finalizing: leak rather than touch a dying interpreter
  PyRef dropped = PyRef::steal(std::exchange(object_, nullptr));
}

}  // namespace vireo::python
