// UploadSource: an opened content source that reads byte ranges of one file's content, whatever
// holds it — a shared in-memory buffer, a local file on a held descriptor, or a signed remote URL.
//
//   auto source = content.local_path(cancel);                 // upload_content.h
//   if (!source) return std::unexpected(source.error());
//   auto piece = source->read_chunk(offset, length, cancel);  // exactly `length` bytes, or an error
//
// `read_chunk` keeps no cursor: any number of workers may read different ranges of one source at
// once. In-memory sources hand out slices of the caller's buffer without copying; local files are
// read with positional reads on the descriptor opened once (`LocalFileSource`); remote sources
// make ranged GETs through the signed-URL limiter with up to 3 attempts (remote_read.h).
//
// A local file that is shorter than it was when opened fails its read with a transport error
// naming the file ("local file <path> shrank while being read: ..."), so content that changed under
// an upload is never stored under a hash of other bytes.
//
// File reads are blocking calls made by the thread that asks for them: the engine's operations
// run off the interpreter (on the executor's workers, or on the Python caller's thread with the
// GIL released), so a second hop to the pool would only add a thread switch.
//
// Thread safety: an `UploadSource` is an immutable value; copies share their file or URL.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "common/cancellation.h"
#include "common/clock.h"
#include "common/file_system.h"
#include "volume_client/error.h"
#include "volume_client/transport.h"
#include "volume_upload/shared_bytes.h"

namespace vireo::volume_upload {

// A local file opened for upload: its path, the size it had when opened, and the descriptor every
// read goes through.
struct LocalFileSource {
  std::string path;
  std::uint64_t size = 0;
  std::shared_ptr<const common::File> file;
};

// A file whose bytes are read with ranged GETs of a signed URL. The size is the caller's word and
// is trusted as the content length; `clock` paces the retries (null: the real clock).
struct RemoteUrlSource {
  std::string url;
  std::uint64_t size = 0;
  volume_client::HttpTransport transport;
  std::shared_ptr<const common::Clock> clock;
};

class UploadSource {
 public:
  using Variant = std::variant<SharedBytes, std::shared_ptr<const LocalFileSource>,
                               std::shared_ptr<const RemoteUrlSource>>;

  explicit UploadSource(SharedBytes bytes) : source_(std::move(bytes)) {}
  // REQUIRES: not null.
  explicit UploadSource(std::shared_ptr<const LocalFileSource> file) : source_(std::move(file)) {}
  explicit UploadSource(std::shared_ptr<const RemoteUrlSource> remote) : source_(std::move(remote)) {}

  // The content length: the buffer's, the file's when opened, or the remote size as given.
  [[nodiscard]] std::uint64_t size() const noexcept;

  [[nodiscard]] const Variant& variant() const noexcept { return source_; }
  // The in-memory buffer, or null for the other kinds.
  [[nodiscard]] const SharedBytes* bytes() const noexcept { return std::get_if<SharedBytes>(&source_); }
  [[nodiscard]] const LocalFileSource* local_file() const noexcept;
  [[nodiscard]] const RemoteUrlSource* remote_url() const noexcept;

  // Exactly bytes [offset, offset + length), or a transport error:
  //   offset + length overflows u64 — "read_chunk out of range: <offset>+<length> > <size>"
  //       ("remote range overflows u64" for a remote source);
  //   past the size — the same text ("remote read_chunk out of range: ..." for a remote source);
  //   a local read failure — "local file read task failed: <operation> <path>: <system text>";
  //   a local file now shorter — "local file <path> shrank while being read: ...".
  // In-memory content is returned as a slice of the caller's buffer; the other kinds return a new
  // buffer. A cancelled token ends a local or remote read with `cancelled_error()`.
  [[nodiscard]] std::expected<SharedBytes, volume_client::VolumeClientError> read_chunk(
      std::uint64_t offset, std::uint64_t length, const common::CancellationToken& cancel) const;

  // As `read_chunk` for a local file, into the caller's `buffer` (its size is the length), so a
  // streaming reader can reuse one buffer. REQUIRES: this is a local-file source.
  [[nodiscard]] std::expected<void, volume_client::VolumeClientError> read_local_into(
      std::uint64_t offset, std::span<char> buffer, const common::CancellationToken& cancel) const;

 private:
  Variant source_;
};

// The out-of-range text: "read_chunk out of range: <offset>+<length> > <size>".
[[nodiscard]] volume_client::VolumeClientError read_out_of_range(std::uint64_t offset, std::uint64_t length,
                                                                 std::uint64_t size);

}  // namespace vireo::volume_upload
