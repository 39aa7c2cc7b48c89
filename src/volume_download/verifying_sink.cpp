#include "volume_download/verifying_sink.h"

#include <algorithm>
#include <array>

namespace vireo::volume_download {
namespace {

std::string hex(const std::array<std::uint8_t, BLAKE3_OUT_LEN>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

}  // namespace

VerifyingSink::VerifyingSink(ContentWriter& writer, std::uint64_t write_offset, std::uint64_t expected_length,
                             bool hash)
    : writer_(writer), write_offset_(write_offset), expected_(expected_length), hash_(hash) {
  blake3_hasher_init(&hasher_);
}

std::expected<bool, volume_client::VolumeClientError> VerifyingSink::on_head(const volume_client::HttpResponse& head) {
  received_ = 0;
  blake3_hasher_init(&hasher_);
  return head.is_success();
}

std::expected<void, volume_client::VolumeClientError> VerifyingSink::on_body(std::string_view bytes) {
  const std::uint64_t room = expected_ - std::min(received_, expected_);
  const std::string_view fits = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
  if (!fits.empty()) {
    if (auto written = writer_.write_at(write_offset_ + received_, fits); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (hash_) blake3_hasher_update(&hasher_, fits.data(), fits.size());
  }
  received_ += bytes.size();
  return {};
}

std::string VerifyingSink::digest_hex() const {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher_, digest.data(), digest.size());
  return hex(digest);
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return hex(digest);
}

}  // namespace vireo::volume_download
