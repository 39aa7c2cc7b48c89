// VolumeIdCache: volume name -> volume id, as the service returned them.
//
// Requests name volumes by name and, when known, by id; the cache supplies the id. Entries never
// expire by time: a stale id shows up as a NotFound answer, after which the caller evicts it.
//
// Thread safety: every member may be called from any thread; the mutex is held only for one
// lookup, insert or removal, never across a network wait.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vireo::volume_client {

class VolumeIdCache {
 public:
  // The cached id for `name`, if any.
  [[nodiscard]] std::optional<std::string> lookup(std::string_view name) const;

  // Inserts or replaces `name` -> `volume_id`; does nothing if either is empty.
  void insert(std::string_view name, std::string_view volume_id);

  // Removes the entry of `name`, if present.
  void remove(std::string_view name);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> ids_;
};

}  // namespace vireo::volume_client
