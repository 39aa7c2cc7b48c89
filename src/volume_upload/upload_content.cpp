/*
 * Turns each kind of upload content into an UploadSource. In-memory and remote content are wrapped
 * as they are. Local content is opened through its FileSystem, refused if it is a directory, and
 * measured through the open descriptor. File-system failures become transport errors carrying only
 * the failure's message.
 */
#include "volume_upload/upload_content.h"

#include <cerrno>

namespace vireo::volume_upload {

using volume_client::VolumeClientError;

VolumeClientError file_error_to_volume_error(const common::FileError& error) {
  return VolumeClientError::transport(error.message);
}

UploadContent UploadContent::from_local_path(std::string path,
                                             std::shared_ptr<const common::FileSystem> file_system) {
  // The file system is settled once at creation, so every later open and status call on this
  // content uses the same one.
  if (!file_system) file_system = common::posix_file_system();
  return UploadContent(std::make_shared<const LocalPath>(LocalPath{std::move(path), std::move(file_system)}));
}

const LocalPath* UploadContent::local() const noexcept {
  const auto* local = std::get_if<std::shared_ptr<const LocalPath>>(&content_);
  // Byte and remote content give null; the LocalPath itself stays owned by the shared pointer held
  // in the variant.
  return local == nullptr ? nullptr : local->get();
}

const RemoteUrlSource* UploadContent::remote() const noexcept {
  const auto* remote = std::get_if<std::shared_ptr<const RemoteUrlSource>>(&content_);
  return remote == nullptr ? nullptr : remote->get();
}

std::optional<v2::FileMetadata> UploadContent::file_metadata() const {
  const LocalPath* local_path = local();
  if (local_path == nullptr) return std::nullopt;
  auto status = local_path->file_system->status(local_path->path);
  // A failed status is not an error here; the metadata is simply absent.
  if (!status) return std::nullopt;
  v2::FileMetadata metadata;
  metadata.set_mode(status->permissions());
  // A time before the epoch leaves updated_at unset rather than writing negative seconds.
  if (status->modified.seconds >= 0) {
    metadata.mutable_updated_at()->set_seconds(status->modified.seconds);
    metadata.mutable_updated_at()->set_nanos(static_cast<std::int32_t>(status->modified.nanoseconds));
  }
  return metadata;
}

std::expected<UploadSource, VolumeClientError> UploadContent::local_path(
    const common::CancellationToken& cancel) const {
  // Cancellation is checked only before the open; once started, the open and status calls run to
  // completion.
  if (cancel.is_cancelled()) return std::unexpected(volume_client::cancelled_error());
  return local_path_blocking();
}

std::expected<UploadSource, VolumeClientError> UploadContent::local_path_blocking() const {
  if (const auto* bytes = std::get_if<SharedBytes>(&content_)) return UploadSource(*bytes);
  if (const auto* remote = std::get_if<std::shared_ptr<const RemoteUrlSource>>(&content_)) {
    return UploadSource(*remote);
  }
  // Reached only when the variant holds a LocalPath, the one kind left, and from_local_path always
  // stores a non-null one.
  const LocalPath& local_path = *local();
  auto file = local_path.file_system->open_for_read(local_path.path);
  if (!file) return std::unexpected(file_error_to_volume_error(file.error()));
  // Measured through the descriptor just opened, so size and bytes describe the same file even if
  // the path is replaced meanwhile.
  auto status = (*file)->status();
  if (!status) return std::unexpected(file_error_to_volume_error(status.error()));
  // Opening a directory for reading can succeed on POSIX, so the descriptor's type is checked and
  // turned into the usual EISDIR error.
  if (status->type == common::FileType::directory) {
    return std::unexpected(file_error_to_volume_error(common::FileError::from_errno(EISDIR, "open", local_path.path)));
  }
  // The descriptor moves into shared ownership, so every copy of the source reads the same open
  // file.
  std::shared_ptr<const common::File> held(std::move(*file));
  return UploadSource(std::make_shared<const LocalFileSource>(LocalFileSource{local_path.path, status->size, std::move(held)}));
}

}  // namespace vireo::volume_upload
