/*
 * Turns a volume path into a relative local path. It splits the path at slashes, drops empty and
 * "." components, and rejects a leading slash or any ".." with the shared escape error.
 */
#include "local_sync/safe_relative_path.h"

namespace vireo::local_sync {

volume_client::VolumeClientError path_escapes_error(std::string_view volume_path) {
  return volume_client::VolumeClientError::transport("volume path escapes download directory: " +
                                                     std::string(volume_path));
}

std::expected<std::string, volume_client::VolumeClientError> safe_relative_path(std::string_view volume_path) {
  if (volume_path.starts_with('/')) return std::unexpected(path_escapes_error(volume_path));
  std::string out;
  std::size_t start = 0;
  // The bound is <= so a final component without a trailing slash is still read; for "a/" the last
  // pass reads an empty name and skips it.
  while (start <= volume_path.size()) {
    std::size_t end = volume_path.find('/', start);
    if (end == std::string_view::npos) end = volume_path.size();
    const std::string_view name = volume_path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(path_escapes_error(volume_path));
    if (!out.empty()) out.push_back('/');
    out.append(name);
  }
  return out;
}

}  // namespace vireo::local_sync
