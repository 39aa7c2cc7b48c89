/*
 * Implements the body sink's callbacks: on_head resets the count and hash for each answer, and
 * on_body writes and hashes only what fits within the expected length.
 */
#include "volume_download/verifying_sink.h"

#include <algorithm>

namespace vireo::volume_download {
VerifyingSink::VerifyingSink(ContentWriter& writer, std::uint64_t write_offset, std::uint64_t expected_length,
                             bool hash)
    : writer_(writer), write_offset_(write_offset), expected_(expected_length), hash_(hash) {}

std::expected<bool, volume_client::VolumeClientError> VerifyingSink::on_head(const volume_client::HttpResponse& head) {
  received_ = 0;
  hasher_ = volume_client::Blake3Hasher();
  return head.is_success();
}

std::expected<void, volume_client::VolumeClientError> VerifyingSink::on_body(std::string_view bytes) {
  // room is what is still owed, clamped at 0. With expected 10 and received 8, a 5-byte piece
  // writes 2 bytes and received becomes 13, so the caller's length check fails.
  const std::uint64_t room = expected_ - std::min(received_, expected_);
  const std::string_view fits = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
  if (!fits.empty()) {
    if (auto written = writer_.write_at(write_offset_ + received_, fits); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (hash_) hasher_.update(fits);
  }
  received_ += bytes.size();
  return {};
}

std::string VerifyingSink::digest_hex() const { return volume_client::hash_hex(hasher_.finalize()); }

}  // namespace vireo::volume_download
