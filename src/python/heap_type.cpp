/*
 * Creates each heap type once into a caller-owned cell, adds objects to modules, and ends the
 * deallocation of those types' instances.
 */
#include "python/heap_type.h"

#include "python/py_ref.h"

namespace vireo::python {

PyTypeObject* once_heap_type(PyTypeObject*& cell, PyType_Spec& spec) {
  if (cell == nullptr) {
    cell = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));  // kept for the process's life
  }
  return cell;
}

int add_to_module(PyObject* module, const char* name, PyObject* object) {
  return PyModule_AddObjectRef(module, name, object);
}

void free_instance(PyObject* self) {
  // Moving the instance's reference on its type into a PyRef keeps the type alive through tp_free
  // and drops it on return.
  PyRef type = PyRef::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  Py_TYPE(self)->tp_free(self);
}

}  // namespace vireo::python
