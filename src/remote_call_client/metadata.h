// Request metadata of remote calls: validation of (key, value) pairs and the header map they
// are collected in.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote_call_client/error.h"
#include "grpc_support/header_map.h"

namespace vireo::remote_call_client {

using MetadataPairs = std::vector<std::pair<std::string, std::string>>;
using grpc_support::HeaderMap;

// True when `key`, with letters folded to lower case, is a gRPC metadata key the gRPC core
// accepts for text values: non-empty, only a-z, 0-9, '-', '_' and '.', not ending in "-bin".
[[nodiscard]] bool is_valid_metadata_key(std::string_view key) noexcept;

// Validates the pair and sets the lower-cased key to the value, replacing its previous value.
// Errors: InvalidMetadataKey (the key as passed, "invalid gRPC metadata key name") or
// InvalidMetadataValue (the key, "failed to parse metadata value").
[[nodiscard]] std::expected<void, RemoteCallError> insert_metadata(HeaderMap& map, std::string key, std::string value);

// A map of all pairs in order (the last value of a repeated key wins); stops at the first error.
[[nodiscard]] std::expected<HeaderMap, RemoteCallError> metadata_map(MetadataPairs pairs);

}  // namespace vireo::remote_call_client
