// Reading CommitStatus.result: the enumeration is open on the wire, so values outside 1..4 are
// kept as integers by the decoder; the client reads them as Unspecified.
#pragma once

#include <string_view>

#include "vireo/volume/v2/volume.pb.h"

namespace vireo::volume_client {

[[nodiscard]] inline ::vireo::volume::v2::CommitResult read_commit_result(int value) noexcept {
  return value >= 1 && value <= 4 ? static_cast<::vireo::volume::v2::CommitResult>(value)
                                  : ::vireo::volume::v2::COMMIT_RESULT_UNSPECIFIED;
}

// "Unspecified", "Pending", "Committed", "RebaseRequired", "Aborted".
[[nodiscard]] inline std::string_view commit_result_name(int value) noexcept {
  switch (read_commit_result(value)) {
    case ::vireo::volume::v2::COMMIT_RESULT_PENDING: return "Pending";
    case ::vireo::volume::v2::COMMIT_RESULT_COMMITTED: return "Committed";
    case ::vireo::volume::v2::COMMIT_RESULT_REBASE_REQUIRED: return "RebaseRequired";
    case ::vireo::volume::v2::COMMIT_RESULT_ABORTED: return "Aborted";
    default: return "Unspecified";
  }
}

// "unspecified", "pending", "committed", "rebase_required", "aborted".
[[nodiscard]] inline std::string_view commit_result_snake_name(int value) noexcept {
  switch (read_commit_result(value)) {
    case ::vireo::volume::v2::COMMIT_RESULT_PENDING: return "pending";
    case ::vireo::volume::v2::COMMIT_RESULT_COMMITTED: return "committed";
    case ::vireo::volume::v2::COMMIT_RESULT_REBASE_REQUIRED: return "rebase_required";
    case ::vireo::volume::v2::COMMIT_RESULT_ABORTED: return "aborted";
    default: return "unspecified";
  }
}

}  // namespace vireo::volume_client
