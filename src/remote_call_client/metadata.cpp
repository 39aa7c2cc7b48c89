/*
 * Validates caller-supplied gRPC metadata and collects it into a HeaderMap. metadata_map passes
 * each pair to insert_metadata, which checks the key, then the value, lowercases the key and
 * stores the pair. The first bad pair ends the conversion with its error.
 */
#include "remote_call_client/metadata.h"

#include "common/ascii.h"
#include "grpc_support/header_value.h"

namespace vireo::remote_call_client {

bool is_valid_metadata_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (char c : key) {
    // Only ASCII letters, digits, '-', '_' and '.' are allowed; uppercase passes here and is
    // lowercased on insert.
    const bool legal = common::ascii_is_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    if (!legal) return false;
  }
  // Keys ending in "-bin" in any case are refused, so "Trace-BIN" fails while "trace-binx" passes.
  return !common::ascii_ends_with_ignore_case(key, "-bin");
}

std::expected<void, RemoteCallError> insert_metadata(HeaderMap& map, std::string key, std::string value) {
  if (!is_valid_metadata_key(key)) {
    return std::unexpected(RemoteCallError::InvalidMetadataKey{std::move(key), RemoteCallError::kInvalidKeyReason});
  }
  if (!grpc_support::is_valid_header_value(value)) {
    return std::unexpected(RemoteCallError::InvalidMetadataValue{std::move(key), RemoteCallError::kInvalidValueReason});
  }
  // Lowercasing comes after validation, so errors quote the caller's spelling; "X-Id" and "x-id"
  // reach set as the same key.
  common::ascii_lowercase_in_place(key);
  map.set(std::move(key), std::move(value));
  return {};
}

std::expected<HeaderMap, RemoteCallError> metadata_map(MetadataPairs pairs) {
  HeaderMap map;
  for (auto& [key, value] : pairs) {
    // The key and value are moved out of `pairs`, which was taken by value, so the caller's vector
    // is not touched.
    if (auto inserted = insert_metadata(map, std::move(key), std::move(value)); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  return map;
}

}  // namespace vireo::remote_call_client
