/*
 * Implements the in-memory request body and the two answer sinks. The in-memory source copies
 * slices of a view whose buffer its owner pointer keeps alive. StringBodySink accepts every answer
 * and appends its body to a string. PositionalBodySink accepts only 2xx answers and writes each
 * chunk at offset plus bytes received so far, enforcing an exact length and remembering the error
 * it failed with.
 */
#include "volume_client/http_body.h"

#include <algorithm>
#include <cstring>

namespace vireo::volume_client {

std::expected<std::size_t, VolumeClientError> BytesBodySource::read_at(std::uint64_t offset,
                                                                        std::span<char> buffer) const {
  // Also keeps size minus offset below from underflowing.
  if (offset >= bytes_.size()) return 0;
  // A 10-byte body read at offset 8 into a 4-byte buffer copies 2 bytes.
  std::size_t count = std::min<std::size_t>(buffer.size(), bytes_.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer.data(), bytes_.data() + offset, count);
  return count;
}

std::shared_ptr<const HttpBodySource> bytes_body(std::shared_ptr<const std::string> bytes) {
  // The view is taken before the pointer is moved into the source; `bytes` must not be null.
  std::string_view view(*bytes);
  return std::make_shared<const BytesBodySource>(std::move(bytes), view);
}

std::shared_ptr<const HttpBodySource> bytes_body(std::shared_ptr<const void> owner, std::string_view bytes) {
  return std::make_shared<const BytesBodySource>(std::move(owner), bytes);
}

std::shared_ptr<const HttpBodySource> borrowed_bytes_body(std::string_view bytes) {
  // No owner: the caller keeps the bytes alive.
  return std::make_shared<const BytesBodySource>(nullptr, bytes);
}

std::expected<bool, VolumeClientError> StringBodySink::on_head(const HttpResponse&) {
  // Clearing lets one sink serve a retried request; the body of any status, 2xx or not, is taken.
  body_.clear();
  return true;
}

std::expected<void, VolumeClientError> StringBodySink::on_body(std::string_view bytes) {
  body_.append(bytes);
  return {};
}

PositionalBodySink::PositionalBodySink(PositionalWriter writer, std::uint64_t offset, std::uint64_t expected_length)
    : writer_(std::move(writer)), offset_(offset), expected_(expected_length) {}

PositionalBodySink::PositionalBodySink(std::span<char> destination)
    : PositionalBodySink(
          [destination](std::uint64_t offset, std::string_view bytes) -> std::expected<void, VolumeClientError> {
            // There is no bounds check here: on_body never writes past expected_, which is
            // destination.size().
            std::memcpy(destination.data() + offset, bytes.data(), bytes.size());
            return {};
          },
          0, destination.size()) {}

std::expected<bool, VolumeClientError> PositionalBodySink::on_head(const HttpResponse& head) {
  // Resetting per answer lets a retry reuse this sink.
  received_ = 0;
  failure_.reset();
  return head.is_success();
}

std::expected<void, VolumeClientError> PositionalBodySink::on_body(std::string_view bytes) {
  // With expected 100, received 90 and 25 new bytes, room is 10: those 10 bytes are written at
  // offset_ + 90, received becomes 115, and the sink fails. The min keeps room at 0 once received
  // passes expected.
  std::uint64_t room = expected_ - std::min(received_, expected_);
  std::string_view fits = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
  if (!fits.empty()) {
    if (auto written = writer_(offset_ + received_, fits); !written) return fail(std::move(written.error()));
  }
  received_ += bytes.size();
  if (fits.size() < bytes.size()) {
    return fail(VolumeClientError::transport("answer body exceeds the expected " + std::to_string(expected_) +
                                             " bytes"));
  }
  return {};
}

std::expected<void, VolumeClientError> PositionalBodySink::on_end() {
  // Receiving 80 of 100 bytes gives "answer body has 80 bytes, expected 100".
  if (received_ == expected_) return {};
  return fail(VolumeClientError::transport("answer body has " + std::to_string(received_) + " bytes, expected " +
                                           std::to_string(expected_)));
}

std::expected<void, VolumeClientError> PositionalBodySink::fail(VolumeClientError error) {
  // A copy is stored so failure() still reports it after the send has returned the error.
  failure_ = error;
  return std::unexpected(std::move(error));
}

}  // namespace vireo::volume_client
