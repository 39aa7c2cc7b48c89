// NameIdSet: a set of interned names (NameId) tuned for the analyzer's many small scopes.
//
// Items are kept in insertion order; membership is a linear scan while the set is small and a
// bitmap over ids once it grows, so a scope with thousands of names stays linear overall.
// `clear()` keeps the buffers so recycled scopes allocate nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "notebook_analysis/syntax_tree.h"

namespace vireo::notebook_analysis {

class NameIdSet {
 public:
  [[nodiscard]] bool contains(NameId id) const;
  // Adds `id`; returns false when it was already present.
  bool insert(NameId id);
  void insert_all(const NameIdSet& other);
  void erase(NameId id);
  // Removes every id that `other` contains.
  void erase_all(const NameIdSet& other);

  [[nodiscard]] std::span<const NameId> items() const { return items_; }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  void clear();

 private:
  static constexpr std::size_t kLinearLimit = 16;

  [[nodiscard]] bool using_bits() const { return !bits_.empty(); }
  void set_bit(NameId id);
  void clear_bit(NameId id);
  template <typename Predicate>
  void erase_where(Predicate&& remove);

  std::vector<NameId> items_;
  std::vector<std::uint64_t> bits_;  // empty while the set is small
};

}  // namespace vireo::notebook_analysis
