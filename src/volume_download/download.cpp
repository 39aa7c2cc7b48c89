#include "volume_download/download.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/logging.h"
#include "common/parallel_for.h"
#include "volume_client/log_targets.h"
#include "volume_client/signed_transfer.h"
#include "volume_download/verifying_sink.h"

namespace vireo::volume_download {
namespace {

using common::LogLevel;
using volume_client::ConnectCode;
using volume_client::DownloadConfig;
using volume_client::SignedRequestKind;
using volume_client::SignedTransfer;
using volume_client::VolumeClient;
using volume_client::VolumeClientError;
using volume_client::kLogTarget;

// A budget of zero would allow no attempt at all, so it is raised to one.
std::size_t attempt_budget(const DownloadConfig& config) { return std::max<std::size_t>(config.max_chunk_retries, 1); }

// The in-memory destination of `download_bytes`: one allocation of the content's length; pieces
// touch disjoint ranges, so no lock is needed.
class BufferWriter final : public ContentWriter {
 public:
  Result<void> begin(std::uint64_t length) override {
    // The check rejects lengths above `max_size` before `resize` runs; the catches then turn a
    // failed allocation or a length error into a transport error instead of an exception.
    if (length > bytes_.max_size()) {
      return std::unexpected(VolumeClientError::transport("chunk end overflows usize"));
    }
    try {
      // Bytes that no piece writes stay zero, because `resize` fills new characters with '\0'.
      bytes_.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
      return std::unexpected(VolumeClientError::transport("download buffer of " + std::to_string(length) +
                                                          " bytes could not be allocated"));
    } catch (const std::length_error&) {
      return std::unexpected(VolumeClientError::transport("chunk end overflows usize"));
    }
    return {};
  }

  Result<void> write_at(std::uint64_t offset, std::string_view piece) override {
    // The bounds are tested with a subtraction so that `offset + size` is never formed and cannot
    // wrap. For example, with a size of 10, offset 8 and a 3-byte piece fail because 3 > 10 - 8.
    if (offset > bytes_.size() || piece.size() > bytes_.size() - offset) {
      return std::unexpected(VolumeClientError::transport("chunk end overflows usize"));
    }
    std::memcpy(bytes_.data() + offset, piece.data(), piece.size());
    return {};
  }

  // The buffer is moved out, so it is meant to be taken once, after the download has succeeded.
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

}  // namespace

Result<void> validate_chunk_hash(const v2::SignedChunkRef& chunk, std::string_view actual_hex) {
  // An empty expected hash means the service gave none, and the chunk is accepted without
  // comparison.
  if (chunk.hash().empty() || chunk.hash() == actual_hex) return {};
  return std::unexpected(VolumeClientError::connect(
      ConnectCode::data_loss, "download chunk at offset " + std::to_string(chunk.offset()) +
                                  " failed hash validation: expected " + chunk.hash() + ", got " +
                                  std::string(actual_hex)));
}

Result<void> validate_packed_hash(std::uint64_t offset, std::string_view expected_hash, std::string_view actual_hex) {
  if (expected_hash.empty() || expected_hash == actual_hex) return {};
  return std::unexpected(VolumeClientError::connect(
      ConnectCode::data_loss, "packed range at offset " + std::to_string(offset) + " failed hash validation: expected " +
                                  std::string(expected_hash) + ", got " + std::string(actual_hex)));
}

// Gives the length the writer must be begun with. Inline and packed content give their own size;
// chunked content gives the largest chunk end, whatever the order of the chunks. For example,
// chunks (offset 4, size 3) and (offset 0, size 4) give 7. An answer with no content gives 0.
Result<std::uint64_t> content_length(const v2::GetFileResponse& answer) {
  switch (answer.content_case()) {
    case v2::GetFileResponse::kInlineData:
      return answer.inline_data().size();
    case v2::GetFileResponse::kPacked:
      return answer.packed().pack().size();
    case v2::GetFileResponse::kChunked: {
      std::uint64_t end = 0;
      for (const auto& chunk : answer.chunked().chunks()) {
        // `offset + size` must not wrap; a chunk whose end passes the largest u64 fails the whole
        // answer.
        if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - chunk.offset()) {
          return std::unexpected(VolumeClientError::transport("chunk end overflows usize"));
        }
        end = std::max(end, chunk.offset() + chunk.size());
      }
      return end;
    }
    default:
      return 0;
  }
}

Result<void> download_packed(const VolumeClient& client, const v2::GetFileRequest& pinned,
                             const v2::SignedPackEntryRef& pack, std::string_view expected_hash,
                             const DownloadConfig& config, ContentWriter& writer,
                             const common::CancellationToken& cancel) {
  const std::uint64_t offset = pack.offset();
  const std::uint64_t size = pack.size();
  // The range's last byte, `offset + size - 1`, is computed below, so the end is checked for
  // overflow first.
  if (size > std::numeric_limits<std::uint64_t>::max() - offset) {
    return std::unexpected(VolumeClientError::transport("packed range overflows u64"));
  }
  // "bytes=<o>-<o-1>" is no range at all: an empty member has nothing to fetch.
  if (size == 0) return validate_packed_hash(offset, expected_hash, blake3_hex(""));

  // The sink writes at offset 0 of the writer, because the pack member is the whole file; it
  // computes a digest only when there is a hash to compare.
  VerifyingSink sink(writer, 0, size, !expected_hash.empty());
  SignedTransfer transfer;
  transfer.label = "download pack";
  transfer.kind = SignedRequestKind::download;
  transfer.url = pack.signed_download_uri();
  // HTTP ranges are inclusive: offset 100 and size 50 give "bytes=100-149".
  transfer.headers.add("range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + size - 1));
  // The refresh captures `client` and `pinned` by reference; this holds because the transfer
  // finishes before this function returns.
  transfer.refresh = [&client, &pinned](const common::CancellationToken& c) {
    return refresh_packed_url(client, pinned, c);
  };
  transfer.max_attempts = attempt_budget(config);
  transfer.sink = &sink;
  auto fetched = volume_client::signed_request_with_retry(client.transport(), std::move(transfer), *client.clock(),
                                                          cancel);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // A successful transfer may still deliver fewer or more bytes than the range asked for, so the
  // count is checked before the hash.
  if (sink.received() != size) {
    return std::unexpected(VolumeClientError::transport("packed range at offset " + std::to_string(offset) +
                                                        " returned " + std::to_string(sink.received()) +
                                                        " bytes, expected " + std::to_string(size)));
  }
  if (expected_hash.empty()) return {};
  return validate_packed_hash(offset, expected_hash, sink.digest_hex());
}

Result<void> stream_chunks_to_writer(const VolumeClient& client, const v2::GetFileRequest& pinned,
                                     const v2::ChunkedFileContent& chunked, const DownloadConfig& config,
                                     ContentWriter& writer, const common::CancellationToken& cancel,
                                     DownloadProgress* progress) {
  // A concurrency of zero is raised to one so that the loop always makes progress.
  const std::size_t concurrency = std::max<std::size_t>(config.chunk_concurrency, 1);
  auto fetched = common::parallel_for<bool, VolumeClientError>(
      static_cast<std::size_t>(chunked.chunks_size()), concurrency, cancel,
      [&](std::size_t i, const common::CancellationToken& item_cancel) -> Result<bool> {
        const v2::SignedChunkRef& chunk = chunked.chunks(static_cast<int>(i));
        const bool check_hash = !chunk.hash().empty();
        // Each chunk gets its own sink at its own offset, so parallel items write disjoint ranges
        // of the shared writer.
        VerifyingSink sink(writer, chunk.offset(), chunk.size(), check_hash);
        SignedTransfer transfer;
        transfer.label = "download chunk";
        transfer.kind = SignedRequestKind::download;
        transfer.url = chunk.signed_download_uri();
        // Each chunk's refresh asks again for that chunk only, identified by its offset in the
        // pinned request.
        transfer.refresh = [&client, &pinned, offset = chunk.offset()](const common::CancellationToken& c) {
          return refresh_chunk_url(client, pinned, offset, c);
        };
        transfer.max_attempts = attempt_budget(config);
        transfer.sink = &sink;
        auto answer = volume_client::signed_request_with_retry(client.transport(), std::move(transfer),
                                                               *client.clock(), item_cancel);
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (sink.received() != chunk.size()) {
          return std::unexpected(VolumeClientError::transport(
              "download chunk at offset " + std::to_string(chunk.offset()) + " returned " +
              std::to_string(sink.received()) + " bytes, expected " + std::to_string(chunk.size())));
        }
        if (check_hash) {
          if (auto valid = validate_chunk_hash(chunk, sink.digest_hex()); !valid) {
            return std::unexpected(std::move(valid.error()));
          }
        }
        // Progress counts a chunk only after its length and hash have passed, so bytes from a
        // retried or rejected fetch are never counted.
        if (progress) progress->add_bytes_done(chunk.size());
        return true;
      });
  // The per-item `true` values carry nothing; only the first error, if any, matters.
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return {};
}

// Fetches the file's description, begins the writer with the content's length and fills it by the
// route the answer names: inline bytes, one pack range or many chunks. It returns the file info
// when the answer has one. The writer is begun exactly once on every route that does not fail
// early.
Result<std::optional<v2::FileInfo>> download_file(const VolumeClient& client, std::string_view volume,
                                                  std::string_view path,
                                                  const std::optional<v2::VersionSelector>& version,
                                                  const DownloadConfig& config, ContentWriter& writer,
                                                  const common::CancellationToken& cancel,
                                                  DownloadProgress* progress) {
  const std::string name(volume);
  const std::string file_path(path);
  common::log(LogLevel::Info, kLogTarget, [&] {
    return "download start volume=" + name + " path=" + file_path +
           " chunk_concurrency=" + std::to_string(std::max<std::size_t>(config.chunk_concurrency, 1));
  });

  v2::GetFileRequest request;
  *request.mutable_volume() = client.volume_ref(volume);
  request.set_path(file_path);
  if (version) *request.mutable_version() = *version;
  auto answer = get_file(client, request, cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // This size is used only in the log lines; the writer's length comes from `content_length`.
  const std::uint64_t size = answer->has_file() ? answer->file().size() : 0;
  auto length = content_length(*answer);
  if (!length) return std::unexpected(std::move(length.error()));
  // The total is added before any byte is written, so a failure later leaves the progress total
  // above the bytes done.
  if (progress) progress->add_bytes_total(*length);
  const v2::VersionInfo* answered_version = answer->has_version() ? &answer->version() : nullptr;

  switch (answer->content_case()) {
    case v2::GetFileResponse::kInlineData: {
      const std::string& data = answer->inline_data();
      common::log(LogLevel::Debug, kLogTarget, [&] {
        return "download inline content volume=" + name + " path=" + file_path + " size=" + std::to_string(data.size());
      });
      if (auto begun = writer.begin(data.size()); !begun) return std::unexpected(std::move(begun.error()));
      // Empty inline content is only begun, never written, so the writer sees no zero-length
      // piece.
      if (!data.empty()) {
        if (auto written = writer.write_at(0, data); !written) return std::unexpected(std::move(written.error()));
      }
      if (progress) progress->add_bytes_done(data.size());
      break;
    }
    case v2::GetFileResponse::kPacked: {
      if (!answer->packed().has_pack()) {
        return std::unexpected(VolumeClientError::transport("packed content missing pack entry"));
      }
      const v2::SignedPackEntryRef& pack = answer->packed().pack();
      common::log(LogLevel::Debug, kLogTarget, [&] {
        return "download packed content volume=" + name + " path=" + file_path +
               " offset=" + std::to_string(pack.offset()) + " size=" + std::to_string(pack.size());
      });
      // The pinned request is built from the version the answer names, and the URL refreshes use
      // it instead of the original request.
      auto pinned = pinned_file_request(request, answered_version);
      if (!pinned) return std::unexpected(std::move(pinned.error()));
      // The writer is begun before the transfer, because the sink writes into it as the bytes
      // arrive.
      if (auto begun = writer.begin(pack.size()); !begun) return std::unexpected(std::move(begun.error()));
      // The file hash serves as the pack member's expected hash; with no file info it is empty,
      // and the check is skipped.
      const std::string expected_hash = answer->has_file() ? answer->file().hash() : std::string();
      if (auto done = download_packed(client, *pinned, pack, expected_hash, config, writer, cancel); !done) {
        return std::unexpected(std::move(done.error()));
      }
      if (progress) progress->add_bytes_done(pack.size());
      break;
    }
    case v2::GetFileResponse::kChunked: {
      common::log(LogLevel::Debug, kLogTarget, [&] {
        return "download chunked content volume=" + name + " path=" + file_path + " size=" + std::to_string(size) +
               " chunks=" + std::to_string(answer->chunked().chunks_size());
      });
      auto pinned = pinned_file_request(request, answered_version);
      if (!pinned) return std::unexpected(std::move(pinned.error()));
      if (auto begun = writer.begin(*length); !begun) return std::unexpected(std::move(begun.error()));
      // Progress for chunked content is added inside, one chunk at a time, unlike the inline and
      // packed cases, which add it after the whole content.
      if (auto done = stream_chunks_to_writer(client, *pinned, answer->chunked(), config, writer, cancel, progress);
          !done) {
        return std::unexpected(std::move(done.error()));
      }
      break;
    }
    default:
      // An answer with no content still begins the writer, with a length of zero, so the
      // destination ends up empty rather than untouched.
      if (auto begun = writer.begin(0); !begun) return std::unexpected(std::move(begun.error()));
      break;
  }

  common::log(LogLevel::Info, kLogTarget, [&] {
    return "download complete volume=" + name + " path=" + file_path + " size=" + std::to_string(size);
  });
  if (!answer->has_file()) return std::optional<v2::FileInfo>();
  return std::optional<v2::FileInfo>(std::move(*answer->mutable_file()));
}

Result<void> download_bytes_into(const VolumeClient& client, std::string_view volume, std::string_view path,
                                 std::optional<std::uint64_t> version_id, const DownloadConfig& config,
                                 ContentWriter& writer, const common::CancellationToken& cancel,
                                 DownloadProgress* progress) {
  std::optional<v2::VersionSelector> version;
  // Only a version id can be selected here; with none, the request carries no version selector.
  if (version_id) {
    version.emplace();
    version->set_version_id(*version_id);
  }
  auto done = download_file(client, volume, path, version, config, writer, cancel, progress);
  if (!done) return std::unexpected(std::move(done.error()));
  // A file counts as done only after the whole download succeeded.
  if (progress) progress->add_files_done(1);
  return {};
}

Result<std::string> download_bytes(const VolumeClient& client, std::string_view volume, std::string_view path,
                                   std::optional<std::uint64_t> version_id, const DownloadConfig& config,
                                   const common::CancellationToken& cancel, DownloadProgress* progress) {
  BufferWriter buffer;
  // On any error the partly filled buffer is dropped with `buffer`, and only the error is
  // returned.
  if (auto done = download_bytes_into(client, volume, path, version_id, config, buffer, cancel, progress); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return buffer.take();
}

}  // namespace vireo::volume_download
