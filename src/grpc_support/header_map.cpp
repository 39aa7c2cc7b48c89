#include "grpc_support/header_map.h"

#include "common/secret_string.h"

namespace vireo::grpc_support {
HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this != &other) {
    wipe();
    entries_ = other.entries_;
  }
  return *this;
}

HeaderMap& HeaderMap::operator=(HeaderMap&& other) noexcept {
  if (this != &other) {
    wipe();
    entries_ = std::move(other.entries_);
  }
  return *this;
}

HeaderMap::~HeaderMap() { wipe(); }

void HeaderMap::wipe() noexcept {
  for (auto& entry : entries_) common::wipe_string_storage(entry.second);
}

void HeaderMap::set(std::string key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      common::wipe_string_storage(entry.second);
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const std::string* HeaderMap::find(std::string_view key) const noexcept {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

}  // namespace vireo::grpc_support
