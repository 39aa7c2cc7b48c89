// UploadConfig: the tuning of one upload call (uploads, staging, prepared-file resolution).
//
// Plain data with fixed defaults; callers may set any field. Every count used as a limit is raised
// to at least 1 by the upload engine before use, and the size limits are checked there (no chunk
// or pack may exceed the 64 MiB object maximum).
#pragma once

#include <cstdint>

namespace vireo::volume_client {

struct UploadConfig {
  // Length of a chunk object.
  std::uint64_t chunk_size = 4'194'304;
  // Largest sealed data pack.
  std::uint64_t max_pack_bytes = 4'194'304;
  // Sources opened, whole files read and packs uploaded at once.
  std::uint64_t file_concurrency = 4;
  // Object transfers at once, shared out among large files.
  std::uint64_t chunk_concurrency = 64;
  // Files per batch.
  std::uint64_t batch_size = 500;
  // Attempt budget of one object transfer.
  std::uint64_t max_chunk_retries = 3;
  // Rate-limit backoffs allowed per transfer.
  std::uint64_t max_rate_limit_retries = 8;
  // Commit attempts after rebases.
  std::uint64_t max_commit_retries = 3;

  friend bool operator==(const UploadConfig&, const UploadConfig&) = default;
};

}  // namespace vireo::volume_client
