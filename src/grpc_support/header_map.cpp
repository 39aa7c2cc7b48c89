/*
 * Keeps each key at most once, in the order it was first set. Both methods scan the entries
 * linearly, and set overwrites a match in place.
 */
#include "grpc_support/header_map.h"

#include "common/secret_string.h"

namespace vireo::grpc_support {

void HeaderMap::set(std::string key, std::string value) {
  for (auto& entry : entries_.items()) {
    if (entry.first == key) {
      // Zeroes the old value's bytes before the move assignment gives up its buffer.
      common::wipe_string_storage(entry.second);
      entry.second = std::move(value);
      return;
    }
  }
  entries_.items().emplace_back(std::move(key), std::move(value));
}

const std::string* HeaderMap::find(std::string_view key) const noexcept {
  for (const auto& entry : entries_.items()) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

}  // namespace vireo::grpc_support
