/*
 * Keeps headers as an ordered list of pairs matched by exact key; set overwrites the first match
 * in place or appends.
 */
#include "service_auth/header_map.h"

namespace vireo::service_auth {

void HeaderMap::set(std::string key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Scans linearly and returns null when no entry has this exact key.
const std::string* HeaderMap::find(std::string_view key) const noexcept {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

}  // namespace vireo::service_auth
