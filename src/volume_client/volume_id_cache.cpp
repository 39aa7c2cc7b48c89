/*
 * Keeps a name-to-id map under one mutex that is held for a single map operation. The transparent
 * hash and `std::equal_to<>` let `string_view` keys be looked up without building a `std::string`
 * first.
 */
#include "volume_client/volume_id_cache.h"

namespace vireo::volume_client {

std::optional<std::string> VolumeIdCache::lookup(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = ids_.find(name);
  if (found == ids_.end()) return std::nullopt;
  // Returns a copy, so the caller keeps the id even if another thread later replaces or removes
  // the entry.
  return found->second;
}

void VolumeIdCache::insert(std::string_view name, std::string_view volume_id) {
  // Empty names and ids are never stored, so a lookup never returns an empty id.
  if (name.empty() || volume_id.empty()) return;
  std::lock_guard lock(mutex_);
  auto found = ids_.find(name);
  if (found != ids_.end()) {
    found->second.assign(volume_id);
  } else {
    ids_.emplace(std::string(name), std::string(volume_id));
  }
}

void VolumeIdCache::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto found = ids_.find(name);
  if (found != ids_.end()) ids_.erase(found);
}

std::size_t VolumeIdCache::size() const {
  std::lock_guard lock(mutex_);
  return ids_.size();
}

}  // namespace vireo::volume_client
