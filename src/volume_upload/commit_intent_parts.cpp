/*
 * Pure helpers for a commit intent: the inline-delta threshold test, detection of a whole-tree
 * removal, merging every upsert's object references into one deduplicated list, and the agent
 * author string.
 */
#include "volume_upload/commit_intent_parts.h"

#include <algorithm>

namespace vireo::volume_upload {

bool deltas_go_inline(std::size_t upserts, std::size_t removes) noexcept {
  // The comparison is arranged so that no sum can overflow: 9,999 upserts with 0 removes go
  // inline, while 9,999 with 1 remove do not.
  return upserts < kInlineDeltaLimit && removes < kInlineDeltaLimit - upserts;
}

bool is_whole_tree_replacement(std::span<const PathRemove> removes) noexcept {
  // An empty path also passes, because all_of holds on an empty range.
  return removes.size() == 1 && removes[0].recursive &&
         std::all_of(removes[0].path.begin(), removes[0].path.end(), [](char c) { return c == '/'; });
}

std::vector<UploadedRef> dedupe_object_refs(std::span<const UploadedFile> upserts) {
  std::vector<UploadedRef> refs;
  for (const auto& file : upserts) refs.insert(refs.end(), file.object_refs.begin(), file.object_refs.end());
  std::stable_sort(refs.begin(), refs.end(),
                   [](const UploadedRef& a, const UploadedRef& b) { return a.object_key < b.object_key; });
  refs.erase(std::unique(refs.begin(), refs.end(),
                         [](const UploadedRef& a, const UploadedRef& b) { return a.object_key == b.object_key; }),
             refs.end());
  return refs;
}

std::string agent_author_urn(std::string_view environment_id, std::string_view user) {
  std::string urn = "vireo:";
  urn += environment_id;
  urn += ":agent:";
  urn += user;
  return urn;
}

}  // namespace vireo::volume_upload
