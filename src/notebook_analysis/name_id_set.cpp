/*
 * Keeps items_ in insertion order always and mirrors it in the bits_ bitmap only once the set has
 * outgrown kLinearLimit, so every operation first checks which mode is on.
 */
#include "notebook_analysis/name_id_set.h"

#include <algorithm>

namespace vireo::notebook_analysis {

bool NameIdSet::contains(NameId id) const {
  if (using_bits()) {
    std::size_t word = id / 64;
    // Ids beyond the bitmap were never set, so they test false without growing it.
    return word < bits_.size() && ((bits_[word] >> (id % 64)) & 1u) != 0;
  }
  return std::find(items_.begin(), items_.end(), id) != items_.end();
}

void NameIdSet::set_bit(NameId id) {
  std::size_t word = id / 64;
  // From empty, id 130 needs word 2, so three words; later growth at least doubles the bitmap.
  if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2), 0);
  bits_[word] |= std::uint64_t{1} << (id % 64);
}

void NameIdSet::clear_bit(NameId id) {
  std::size_t word = id / 64;
  if (word < bits_.size()) bits_[word] &= ~(std::uint64_t{1} << (id % 64));
}

bool NameIdSet::insert(NameId id) {
  if (contains(id)) return false;
  items_.push_back(id);
  if (using_bits()) {
    set_bit(id);
  } else if (items_.size() > kLinearLimit) {
    for (NameId item : items_) set_bit(item);
  }
  return true;
}

void NameIdSet::insert_all(const NameIdSet& other) {
  for (NameId id : other.items_) insert(id);
}

template <typename Predicate>
void NameIdSet::erase_where(Predicate&& remove) {
  auto kept = items_.begin();
  for (NameId id : items_) {
    if (remove(id)) {
      // Erasing never returns to linear mode; only clear does.
      if (using_bits()) clear_bit(id);
    } else {
      *kept++ = id;
    }
  }
  items_.erase(kept, items_.end());
}

void NameIdSet::erase(NameId id) {
  if (!contains(id)) return;
  erase_where([id](NameId item) { return item == id; });
}

void NameIdSet::erase_all(const NameIdSet& other) {
  if (other.empty() || empty()) return;
  erase_where([&other](NameId item) { return other.contains(item); });
}

void NameIdSet::clear() {
  items_.clear();
  bits_.clear();  // back to linear mode; a later resize zero-fills
}

}  // namespace vireo::notebook_analysis
