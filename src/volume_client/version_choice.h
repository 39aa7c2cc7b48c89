// How a caller's optional version id and ref name become a request's VersionSelector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vireo/volume/v2/volume.pb.h"

namespace vireo::volume_client {

// Only `version_id` given: the version_id variant; only `ref_name`: the ref variant; neither or
// both: no selector (the request's field stays absent).
[[nodiscard]] inline std::optional<::vireo::volume::v2::VersionSelector> version_choice(
    std::optional<std::uint64_t> version_id, const std::optional<std::string>& ref_name) {
  if (version_id.has_value() == ref_name.has_value()) return std::nullopt;
  ::vireo::volume::v2::VersionSelector selector;
  if (version_id) {
    selector.set_version_id(*version_id);
  } else {
    selector.set_ref(*ref_name);
  }
  return selector;
}

}  // namespace vireo::volume_client
