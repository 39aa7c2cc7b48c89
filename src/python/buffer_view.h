// BufferView: the bytes of a bytes-like argument, read in place for as long as the view lives.
//
//   auto data = BufferView::of(value, "data");     // bytes, bytearray, memoryview, array, ...
//   if (!data) return nullptr;                      // TypeError naming the parameter
//   consume(data->bytes());
//
// The view holds the exporter's buffer (PyObject_GetBuffer), so the memory can be neither freed
// nor resized while it exists (a bytearray refuses to resize with BufferError); its destructor
// releases the buffer. Multi-dimensional or strided memory is refused: only one contiguous run
// of bytes is ever read.
//
// Thread safety: construction and destruction REQUIRE the GIL; `bytes()` may be read without it
// while the view is alive and the exporter cannot change its contents (bytes never can).
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "python/export.h"

namespace vireo::python {

class VIREO_TEST_API BufferView {
 public:
  // The view of `object`'s bytes, or nullopt with "argument '<name>': a bytes-like object is
  // required, not '<type>'" (TypeError) or the exporter's own error set.
  [[nodiscard]] static std::optional<BufferView> of(PyObject* object, const char* name);

  BufferView(BufferView&& other) noexcept;
  BufferView& operator=(BufferView&&) = delete;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView();

  [[nodiscard]] std::string_view bytes() const noexcept {
    return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  BufferView() = default;
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace vireo::python
