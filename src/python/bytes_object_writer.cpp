/*
 * Gives a download a writable bytes object to fill. `begin` allocates it under the GIL at the
 * content length, `write_at` copies each piece in at its offset and records the run, and `take`
 * zeroes every byte no run covered before handing the object out. The run list is the only state
 * shared between writing threads and is kept under the mutex. `take` must come after every write,
 * under the GIL.
 */
#include "python/bytes_object_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "python/gil.h"
#include "python/py_ref.h"

namespace vireo::python {

using volume_client::VolumeClientError;

volume_download::Result<void> BytesObjectWriter::begin(std::uint64_t length) {
  // A bytes object's size is a Py_ssize_t, so a larger length is refused before the cast.
  if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    return std::unexpected(VolumeClientError::transport("chunk end overflows usize"));
  }
  GilAcquire gil;
  if (!gil.ok()) return std::unexpected(VolumeClientError::transport("the Python interpreter is shutting down"));
  // Not zeroed: every byte is either written by a piece or zeroed by take().
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
  if (!bytes) {
    PyErr_Clear();  // the library reports its own error; the MemoryError is not the caller's
    return std::unexpected(VolumeClientError::transport("download buffer of " + std::to_string(length) +
                                                        " bytes could not be allocated"));
  }
  // `data_` points into the object's own storage and stays valid while `object_` holds it.
  data_ = PyBytes_AS_STRING(bytes.get());
  length_ = length;
  object_ = std::make_unique<SharedPyObject>(bytes.get());
  return {};
}

volume_download::Result<void> BytesObjectWriter::write_at(std::uint64_t offset, std::string_view bytes) {
  // Compares the size with length_ - offset once offset ≤ length_, so offset + size is never
  // computed. With length 10, offset 8 with 2 bytes passes and with 3 bytes fails.
  if (offset > length_ || bytes.size() > length_ - offset) {
    return std::unexpected(VolumeClientError::transport("chunk end overflows usize"));
  }
  // The copy runs without the lock; only the run list is shared.
  std::memcpy(data_ + offset, bytes.data(), bytes.size());
  std::lock_guard lock(mutex_);
  written_.emplace_back(offset, offset + bytes.size());
  return {};
}

PyObject* BytesObjectWriter::take() {
  // Without `begin` there is no object, so the result is a fresh empty bytes object, or null with
  // MemoryError.
  if (!object_) return PyBytes_FromStringAndSize("", 0);
  // After sorting, a sweep zeroes each gap. With length 10 and runs [2,5) and [4,8), it zeroes
  // [0,2), moves covered to 5 then 8, and zeroes the tail [8,10).
  std::ranges::sort(written_);
  std::uint64_t covered = 0;  // every byte before this one is written
  for (const auto& [from, to] : written_) {
    if (from > covered) std::memset(data_ + covered, 0, static_cast<std::size_t>(from - covered));
    covered = std::max(covered, to);
  }
  if (covered < length_) std::memset(data_ + covered, 0, static_cast<std::size_t>(length_ - covered));
  // The new reference goes to the caller; resetting `object_` then drops the writer's own hold.
  PyObject* result = Py_NewRef(object_->get());
  object_.reset();
  data_ = nullptr;
  return result;
}

}  // namespace vireo::python
