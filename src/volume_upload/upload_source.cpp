#include "volume_upload/upload_source.h"

#include <memory>
#include <string>

#include "volume_upload/remote_read.h"

namespace vireo::volume_upload {

using volume_client::VolumeClientError;

namespace {

// offset + length, or nothing when it overflows u64.
std::optional<std::uint64_t> range_end(std::uint64_t offset, std::uint64_t length) noexcept {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return std::nullopt;
  return end;
}

}  // namespace

VolumeClientError read_out_of_range(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return VolumeClientError::transport("read_chunk out of range: " + std::to_string(offset) + "+" +
                                      std::to_string(length) + " > " + std::to_string(size));
}

std::uint64_t UploadSource::size() const noexcept {
  if (const auto* bytes = std::get_if<SharedBytes>(&source_)) return bytes->size();
  if (const auto* file = local_file()) return file->size;
  return remote_url()->size;
}

const LocalFileSource* UploadSource::local_file() const noexcept {
  const auto* file = std::get_if<std::shared_ptr<const LocalFileSource>>(&source_);
  return file == nullptr ? nullptr : file->get();
}

const RemoteUrlSource* UploadSource::remote_url() const noexcept {
  const auto* remote = std::get_if<std::shared_ptr<const RemoteUrlSource>>(&source_);
  return remote == nullptr ? nullptr : remote->get();
}

std::expected<SharedBytes, VolumeClientError> UploadSource::read_chunk(std::uint64_t offset, std::uint64_t length,
                                                                       const common::CancellationToken& cancel) const {
  if (const RemoteUrlSource* remote = remote_url()) return read_remote_range(*remote, offset, length, cancel);
  const std::optional<std::uint64_t> end = range_end(offset, length);
  if (!end || *end > size()) return std::unexpected(read_out_of_range(offset, length, size()));
  if (const auto* bytes = std::get_if<SharedBytes>(&source_)) return bytes->slice(offset, length);
  // The read fills every byte it returns, so the buffer is not zeroed first (for 4 MiB chunks that
  // memset was a few percent of an upload's CPU). Not std::string::resize_and_overwrite: this
  // standard library's version hands the writer its grown capacity instead of the length asked
  // for when it leaves the short-string buffer (16 to 29 bytes become 30).
  const auto size = static_cast<std::size_t>(length);
  std::shared_ptr<char[]> buffer = std::make_shared_for_overwrite<char[]>(size);
  if (auto read = read_local_into(offset, std::span<char>(buffer.get(), size), cancel); !read) {
    return std::unexpected(std::move(read.error()));
  }
  const std::string_view bytes(buffer.get(), size);
  return SharedBytes(std::move(buffer), bytes);
}

std::expected<void, VolumeClientError> UploadSource::read_local_into(std::uint64_t offset, std::span<char> buffer,
                                                                     const common::CancellationToken& cancel) const {
  const LocalFileSource& file = *local_file();
  const std::optional<std::uint64_t> end = range_end(offset, buffer.size());
  if (!end || *end > file.size) return std::unexpected(read_out_of_range(offset, buffer.size(), file.size));
  if (cancel.is_cancelled()) return std::unexpected(volume_client::cancelled_error());
  auto read = file.file->read_at(offset, buffer);
  if (!read) return std::unexpected(VolumeClientError::transport("local file read task failed: " + read.error().to_string()));
  if (*read != buffer.size()) {
    // The file ended early: it was truncated (or replaced) after it was opened and measured. The
    // bytes read so far belong to some other version of the file; none of them may be used.
    return std::unexpected(VolumeClientError::transport(
        "local file " + file.path + " shrank while being read: " + std::to_string(*read) + " of " +
        std::to_string(buffer.size()) + " bytes at offset " + std::to_string(offset) + ", but it had " +
        std::to_string(file.size) + " bytes when opened"));
  }
  return {};
}

}  // namespace vireo::volume_upload
