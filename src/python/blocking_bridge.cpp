#include "python/blocking_bridge.h"

#include <unistd.h>

#include "python/py_ref.h"

namespace vireo::python {

bool on_main_thread() {
  // The main thread's identity is asked once per process: a child forked from another thread has
  // that thread as its main thread (the one that runs signal handlers), so the answer cached by
  // the parent would leave the child's calls deaf to Ctrl-C.
  static unsigned long main_ident = 0;
  static pid_t main_ident_pid = 0;
  if (main_ident_pid != ::getpid()) {
    main_ident = 0;
    main_ident_pid = ::getpid();
  }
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
