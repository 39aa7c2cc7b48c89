// Small decisions and pieces of a commit intent that need no service: the default ref, whether
// deltas travel inline, whether an intent replaces the whole tree, the objects it makes
// reachable, and the author URN of an agent.
//
//   std::vector<UploadedRef> reachable = dedupe_object_refs(upserts);
//   bool inline_deltas = deltas_go_inline(upserts.size(), removes.size());
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "volume_upload/upload_model.h"

namespace vireo::volume_upload {

// The ref an intent names, and the file-tree commit id is computed for, when the caller names none.
inline constexpr std::string_view kDefaultRefName = "main";

// Intents with fewer deltas than this carry them inline; the others upload them as an object.
inline constexpr std::size_t kInlineDeltaLimit = 10'000;

// True when upserts + removes < `kInlineDeltaLimit`.
[[nodiscard]] bool deltas_go_inline(std::size_t upserts, std::size_t removes) noexcept;

// True when the removes are exactly one recursive removal of a path that is empty once every '/'
// is taken out (the client writes "/"): the intent then replaces the whole tree.
[[nodiscard]] bool is_whole_tree_replacement(std::span<const PathRemove> removes) noexcept;

// Every object reference of every upsert, sorted by object key (byte order), keeping the first of
// each key.
[[nodiscard]] std::vector<UploadedRef> dedupe_object_refs(std::span<const UploadedFile> upserts);

// "vireo:<environment id>:agent:<user>".
[[nodiscard]] std::string agent_author_urn(std::string_view environment_id, std::string_view user);

}  // namespace vireo::volume_upload
