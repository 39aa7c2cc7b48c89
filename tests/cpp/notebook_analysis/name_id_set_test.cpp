/*
 * Tests NameIdSet, a set of NameId values that keeps insertion order and switches from linear
 * scans to a bitmap as it grows. Each size inserts multiples of 7 and checks that duplicates are
 * refused, then checks membership, erase_all, erase and clear.
 */
#include "notebook_analysis/name_id_set.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vireo::notebook_analysis {
namespace {

// Sizes on both sides of the switch from linear scans to the bitmap.
TEST(NameIdSetTest, BehavesAsASetAtEverySize) {
  for (NameId size : {0u, 1u, 16u, 17u, 300u}) {
    SCOPED_TRACE(size);
    NameIdSet set;
    for (NameId i = 0; i < size; ++i) EXPECT_TRUE(set.insert(i * 7));
    for (NameId i = 0; i < size; ++i) EXPECT_FALSE(set.insert(i * 7));
    EXPECT_EQ(set.size(), size);
    // Every id below size * 7 is probed; for size 17 that is 0 through 118, and only multiples of
    // 7 are members.
    for (NameId i = 0; i < size * 7; ++i) EXPECT_EQ(set.contains(i), i % 7 == 0) << i;

    NameIdSet odd;
    for (NameId i = 1; i < size; i += 2) odd.insert(i * 7);
    set.erase_all(odd);
    // erase_all removed the odd indexes, so only even multiples like 0, 14 and 28 remain.
    for (NameId i = 0; i < size; ++i) EXPECT_EQ(set.contains(i * 7), i % 2 == 0) << i;
    set.erase(0);
    EXPECT_FALSE(set.contains(0));
    EXPECT_TRUE(std::ranges::none_of(set.items(), [](NameId id) { return id == 0 || (id / 7) % 2 == 1; }));

    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.contains(14));
    EXPECT_TRUE(set.insert(14));  // usable again after clear
    EXPECT_TRUE(set.contains(14));
  }
}

TEST(NameIdSetTest, KeepsInsertionOrder) {
  NameIdSet set;
  // The duplicate 3 keeps its first position and is not appended again.
  for (NameId id : {5u, 3u, 900u, 3u, 1u}) set.insert(id);
  EXPECT_EQ(std::vector<NameId>(set.items().begin(), set.items().end()), (std::vector<NameId>{5, 3, 900, 1}));
}

}  // namespace
}  // namespace vireo::notebook_analysis
