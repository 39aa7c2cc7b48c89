#include "remote_call_client/metadata.h"

#include "grpc_support/header_value.h"

namespace vireo::remote_call_client {
namespace {

char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_valid_metadata_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (char raw : key) {
    const char c = fold(raw);
    const bool legal = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!legal) return false;
  }
  if (key.size() >= 4) {
    std::string tail;
    for (char c : key.substr(key.size() - 4)) tail.push_back(fold(c));
    if (tail == "-bin") return false;
  }
  return true;
}

std::expected<void, RemoteCallError> insert_metadata(HeaderMap& map, std::string key, std::string value) {
  if (!is_valid_metadata_key(key)) {
    return std::unexpected(RemoteCallError::InvalidMetadataKey{std::move(key), RemoteCallError::kInvalidKeyReason});
  }
  if (!grpc_support::is_valid_header_value(value)) {
    return std::unexpected(RemoteCallError::InvalidMetadataValue{std::move(key), RemoteCallError::kInvalidValueReason});
  }
  for (char& c : key) c = fold(c);
  map.set(std::move(key), std::move(value));
  return {};
}

std::expected<HeaderMap, RemoteCallError> metadata_map(MetadataPairs pairs) {
  HeaderMap map;
  for (auto& [key, value] : pairs) {
    if (auto inserted = insert_metadata(map, std::move(key), std::move(value)); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  return map;
}

}  // namespace vireo::remote_call_client
