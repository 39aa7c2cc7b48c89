// DownloadConfig: the settings of one download.
//
// Plain data with fixed defaults; counts used as limits are raised to at least 1 before use.
#pragma once

#include <cstddef>

namespace vireo::volume_client {

struct DownloadConfig {
  // Chunk fetches of one file at once.
  std::size_t chunk_concurrency = 32;
  // Attempt budget of each fetch.
  std::size_t max_chunk_retries = 3;

  friend bool operator==(const DownloadConfig&, const DownloadConfig&) = default;
};

}  // namespace vireo::volume_client
