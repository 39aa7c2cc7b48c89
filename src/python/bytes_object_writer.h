// BytesObjectWriter: the destination of `download_bytes` from Python. The bytes object the method
// returns is allocated once the content's length is known and the download's workers write every
// piece straight into it: no buffer to copy from, so the content is in memory once.
//
//   BytesObjectWriter writer;
//   auto done = volume_download::download_bytes_into(client, volume, path, version, config, writer, token);
//   ...back on the calling thread, with the GIL: return writer.take();   // a new reference
//
// `begin` takes the GIL for the allocation (on whichever thread the download calls it; the caller
// waits with the GIL released); `write_at` touches only the object's memory, which nothing else
// can see until `take`. Bytes that no piece covered (a chunk list with gaps) are zeroed by `take`,
// never left as whatever the allocator handed out. The object is dropped, with the GIL, if the
// writer goes away without `take`.
//
// Thread safety: as ContentWriter; `take` REQUIRES the GIL and no write in flight.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "python/shared_py_object.h"
#include "volume_download/content_writer.h"

namespace vireo::python {

class BytesObjectWriter final : public volume_download::ContentWriter {
 public:
  [[nodiscard]] volume_download::Result<void> begin(std::uint64_t length) override;
  [[nodiscard]] volume_download::Result<void> write_at(std::uint64_t offset, std::string_view bytes) override;

  // The filled bytes object (a new reference; empty bytes if `begin` never ran), or null with
  // MemoryError set. REQUIRES: the GIL.
  [[nodiscard]] PyObject* take();

 private:
  std::unique_ptr<SharedPyObject> object_;  // the bytes object; its destructor takes the GIL
  char* data_ = nullptr;
  std::uint64_t length_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> written_;  // [begin, end) runs; guarded by `mutex_`
};

}  // namespace vireo::python
