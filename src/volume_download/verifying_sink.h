// VerifyingSink: streams the body of a fetched object into a ContentWriter while counting and
// hashing it, so a chunk or pack member is checked without being held in memory.
//
//   VerifyingSink sink(writer, chunk.offset(), chunk.size(), /*hash=*/!chunk.hash().empty());
//   transfer.sink = &sink;
//   ...signed_request_with_retry(...)...
//   if (sink.received() != chunk.size()) ...length error...
//   if (sink.digest_hex() != chunk.hash()) ...DataLoss...
//
// Body byte i lands at `write_offset + i` while i < `expected_length`; bytes past that are counted
// but neither written nor hashed (the length check then fails). Only 2xx bodies are taken; each
// answer starts the count and the hash afresh, so a retried fetch is checked on its own bytes.
//
// Thread safety: serves one send at a time (a transfer's attempts are sequential).
#pragma once


#include <cstdint>
#include <string>
#include <string_view>

#include "volume_client/content_hash.h"
#include "volume_client/http_body.h"
#include "volume_download/content_writer.h"

namespace vireo::volume_download {

class VerifyingSink final : public volume_client::HttpBodySink {
 public:
  VerifyingSink(ContentWriter& writer, std::uint64_t write_offset, std::uint64_t expected_length, bool hash);

  [[nodiscard]] std::expected<bool, volume_client::VolumeClientError> on_head(
      const volume_client::HttpResponse& head) override;
  [[nodiscard]] std::expected<void, volume_client::VolumeClientError> on_body(std::string_view bytes) override;

  // Body bytes of the last answer, surplus included.
  [[nodiscard]] std::uint64_t received() const noexcept { return received_; }
  // The BLAKE3 digest of the written bytes as 64 lower-case hex characters. REQUIRES: `hash` was true.
  [[nodiscard]] std::string digest_hex() const;

 private:
  ContentWriter& writer_;
  std::uint64_t write_offset_;
  std::uint64_t expected_;
  bool hash_;
  std::uint64_t received_ = 0;
  volume_client::Blake3Hasher hasher_;
};

using volume_client::blake3_hex;

}  // namespace vireo::volume_download
