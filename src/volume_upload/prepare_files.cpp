#include "volume_upload/prepare_files.h"

#include <algorithm>
#include <string>
#include <vector>

#include "volume_upload/file_tree_commit_id.h"

namespace vireo::volume_upload {

using volume_client::VolumeClientError;

std::expected<ContentHash, VolumeClientError> hash_source(const UploadSource& source,
                                                          const common::CancellationToken& cancel) {
  Blake3Hasher hasher;
  const std::uint64_t size = source.size();
  if (const SharedBytes* bytes = source.bytes()) {
    // In place: the pieces only bound how long a cancellation waits.
    for (std::uint64_t offset = 0; offset < size; offset += kHashPieceBytes) {
      if (cancel.is_cancelled()) return std::unexpected(volume_client::cancelled_error());
      hasher.update(bytes->view().substr(offset, std::min(kHashPieceBytes, size - offset)));
    }
    return hasher.finalize();
  }
  if (source.local_file() != nullptr) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min(kHashPieceBytes, size)));
    for (std::uint64_t offset = 0; offset < size;) {
      const std::uint64_t length = std::min(kHashPieceBytes, size - offset);
      std::span<char> piece(buffer.data(), static_cast<std::size_t>(length));
      if (auto read = source.read_local_into(offset, piece, cancel); !read) return std::unexpected(read.error());
      hasher.update(std::string_view(piece.data(), piece.size()));
      offset += length;
    }
    return hasher.finalize();
  }
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t length = std::min(kHashPieceBytes, size - offset);
    auto piece = source.read_chunk(offset, length, cancel);
    if (!piece) return std::unexpected(std::move(piece.error()));
    hasher.update(piece->view());
    offset += length;
  }
  return hasher.finalize();
}

std::expected<PreparedFiles, VolumeClientError> prepare_files(std::span<const UploadFile> files,
                                                              std::optional<std::string_view> ref_name,
                                                              const common::CancellationToken& cancel) {
  PreparedFiles prepared;
  prepared.files.reserve(files.size());
  for (const UploadFile& file : files) {
    auto source = file.content.local_path(cancel);
    if (!source) return std::unexpected(std::move(source.error()));
    UploadedFile identified;
    identified.path = file.path;
    const std::uint64_t size = source->size();
    if (size == 0) {
      identified.content.mutable_empty();
    } else {
      auto hash = hash_source(*source, cancel);
      if (!hash) return std::unexpected(std::move(hash.error()));
      v2::ChunkedContentRef* chunked = identified.content.mutable_chunked();
      chunked->set_hash(hash_hex(*hash));
      chunked->set_size(size);
    }
    identified.metadata = file.metadata ? file.metadata : file.content.file_metadata();
    prepared.files.push_back(std::move(identified));
  }
  prepared.ref_name = std::string(ref_name.value_or(kDefaultRefName));
  auto commit_id = file_tree_commit_id(prepared.ref_name, prepared.files);
  if (!commit_id) return std::unexpected(std::move(commit_id.error()));
  prepared.commit_id = std::move(*commit_id);
  return prepared;
}

}  // namespace vireo::volume_upload
