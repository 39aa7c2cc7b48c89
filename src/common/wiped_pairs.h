// WipedPairs: an ordered list of (name, value) texts whose values may be secrets (header lists
// that carry a bearer token). Every value is overwritten with zeros before its memory goes back:
// when the list is destroyed, and when it is assigned over.
//
//   WipedPairs headers{{"authorization", "Bearer " + token}};
//   headers.items().emplace_back("x-vireo-env-id", env_id);
//
// Copies are independent (each wipes its own). Not thread-safe: one owner at a time, as a vector.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/secret_string.h"

namespace vireo::common {

class WipedPairs {
 public:
  using Pair = std::pair<std::string, std::string>;

  WipedPairs() = default;
  WipedPairs(std::initializer_list<Pair> items) : items_(items) {}
  explicit WipedPairs(std::vector<Pair> items) : items_(std::move(items)) {}
  WipedPairs(const WipedPairs&) = default;
  WipedPairs(WipedPairs&&) noexcept = default;
  WipedPairs& operator=(const WipedPairs& other) {
    if (this != &other) {
      wipe();
      items_ = other.items_;
    }
    return *this;
  }
  WipedPairs& operator=(WipedPairs&& other) noexcept {
    if (this != &other) {
      wipe();
      items_ = std::move(other.items_);
      other.items_.clear();
    }
    return *this;
  }
  ~WipedPairs() { wipe(); }

  [[nodiscard]] std::vector<Pair>& items() noexcept { return items_; }
  [[nodiscard]] const std::vector<Pair>& items() const noexcept { return items_; }

  friend bool operator==(const WipedPairs& a, const WipedPairs& b) { return a.items_ == b.items_; }

 private:
  void wipe() noexcept {
    for (auto& item : items_) wipe_string_storage(item.second);
  }
  std::vector<Pair> items_;
};

}  // namespace vireo::common
