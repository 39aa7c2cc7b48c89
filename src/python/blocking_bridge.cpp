#include "python/blocking_bridge.h"

#include "python/py_ref.h"

namespace vireo::python {

bool on_main_thread() {
  // The main thread's identity never changes for an interpreter, so it is asked once.
  static unsigned long main_ident = 0;
  if (main_ident == 0) {
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef main = threading ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : PyRef();
    PyRef ident = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
    if (!ident) {
      PyErr_Clear();
      return false;
    }
    main_ident = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      main_ident = 0;
      return false;
    }
  }
  return PyThread_get_thread_ident() == main_ident;
}

}  // namespace vireo::python
