/*
 * Table tests for the helpers that shape a commit intent: the threshold for sending deltas inline,
 * spotting a whole-tree replacement, merging object references across files, and the agent author
 * URN with the default ref name.
 */
#include "volume_upload/commit_intent_parts.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vireo::volume_upload {
namespace {

TEST(CommitIntentPartsTest, FewerThanTenThousandDeltasGoInline) {
  // Inline only while upserts plus removes stay below 10,000; the cases with the largest size_t
  // check that the sum is not allowed to wrap around to a small value.
  const std::tuple<std::size_t, std::size_t, bool> cases[] = {
      {0, 0, true},         {9'999, 0, true},  {0, 9'999, true},  {9'999, 1, false}, {10'000, 0, false},
      {5'000, 5'000, false}, {1, 9'998, true}, {std::numeric_limits<std::size_t>::max(), 1, false},
      {1, std::numeric_limits<std::size_t>::max(), false},
  };
  for (auto [upserts, removes, inline_deltas] : cases) {
    SCOPED_TRACE(std::to_string(upserts) + "+" + std::to_string(removes));
    EXPECT_EQ(deltas_go_inline(upserts, removes), inline_deltas);
  }
}

TEST(CommitIntentPartsTest, WholeTreeReplacementIsOneRecursiveRemovalOfTheRoot) {
  // Only exactly one recursive remove whose path is empty or made only of slashes counts; a
  // leading space, a second remove, a non-recursive remove or no remove at all does not.
  const std::pair<std::vector<PathRemove>, bool> cases[] = {
      {{{"/", true}}, true},
      {{{"", true}}, true},
      {{{"///", true}}, true},
      {{{"/", false}}, false},
      {{{"/a", true}}, false},
      {{{" /", true}}, false},
      {{{"/", true}, {"/", true}}, false},
      {{}, false},
  };
  for (const auto& [removes, whole] : cases) {
    SCOPED_TRACE(removes.empty() ? "none" : removes[0].path + " x" + std::to_string(removes.size()));
    EXPECT_EQ(is_whole_tree_replacement(removes), whole);
  }
}

TEST(CommitIntentPartsTest, ObjectReferencesAreSortedByKeyWithDuplicatesRemoved) {
  std::vector<UploadedFile> upserts(3);
  // The same key in several files keeps its first occurrence in upsert order even when a later one
  // differs in name, size or flag; the result is sorted by raw byte order.
  upserts[0].object_refs = {{"bb/b", "b", 10, true}, {"aa/a", "a", 1, false}};
  upserts[1].object_refs = {};
  upserts[2].object_refs = {{"bb/b", "b-other", 99, false}, {"Zz/z", "z", 3, false}, {"aa/a", "a", 1, false}};
  EXPECT_EQ(dedupe_object_refs(upserts), (std::vector<UploadedRef>{
                                             {"Zz/z", "z", 3, false},  // byte order: 'Z' < 'a'
                                             {"aa/a", "a", 1, false},
                                             {"bb/b", "b", 10, true},  // the first of its key is kept
                                         }));
  EXPECT_TRUE(dedupe_object_refs({}).empty());
}

TEST(CommitIntentPartsTest, AgentAuthorUrn) {
  EXPECT_EQ(agent_author_urn("env-1", "alice"), "vireo:env-1:agent:alice");
  EXPECT_EQ(kDefaultRefName, "main");
}

}  // namespace
}  // namespace vireo::volume_upload
