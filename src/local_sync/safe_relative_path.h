// safe_relative_path: keeps every volume path inside the directory a download writes to.
//
//   safe_relative_path("./a/./b")   -> "a/b"
//   safe_relative_path("a//b/")     -> "a/b"
//   safe_relative_path("")          -> ""            (the target directory itself)
//   safe_relative_path("../x")      -> transport error "volume path escapes download directory: ../x"
//   safe_relative_path("/etc/x")    -> the same for "/etc/x"
//
// The path is split at "/" with the ordinary rules (repeated separators collapse, a trailing one
// is ignored, "." components disappear); a root or a ".." anywhere fails the whole path. A
// backslash is an ordinary character of a name on this platform.
//
// Thread safety: a pure function.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "volume_client/error.h"

namespace vireo::local_sync {

// "volume path escapes download directory: <volume path>".
[[nodiscard]] volume_client::VolumeClientError path_escapes_error(std::string_view volume_path);

// The relative local path ("/"-separated normal names) for `volume_path`, or `path_escapes_error`.
[[nodiscard]] std::expected<std::string, volume_client::VolumeClientError> safe_relative_path(
    std::string_view volume_path);

}  // namespace vireo::local_sync
