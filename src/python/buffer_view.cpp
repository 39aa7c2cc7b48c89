/*
 * Acquires a bytes-like object's buffer as one contiguous run of bytes and releases it once, in
 * the destructor of whichever BufferView holds it after any moves.
 */
#include "python/buffer_view.h"

#include <utility>

#include "python/args.h"

namespace vireo::python {

std::optional<BufferView> BufferView::of(PyObject* object, const char* name) {
  BufferView view;
  if (!PyObject_CheckBuffer(object)) {
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%s'", Py_TYPE(object)->tp_name);
    argument_error(name);
    return std::nullopt;
  }
  // PyBUF_SIMPLE asks for plain contiguous bytes, so an exporter that cannot give them fails here.
  if (PyObject_GetBuffer(object, &view.view_, PyBUF_SIMPLE) != 0) {
    argument_error(name);
    return std::nullopt;
  }
  // Set only after a successful PyObject_GetBuffer, so the destructor releases only a buffer
  // actually acquired.
  view.held_ = true;
  return std::optional<BufferView>(std::move(view));
}

// The source's flag is cleared, so only the new view releases the buffer.
BufferView::BufferView(BufferView&& other) noexcept : view_(other.view_), held_(std::exchange(other.held_, false)) {}

BufferView::~BufferView() {
  if (held_) PyBuffer_Release(&view_);
}

}  // namespace vireo::python
