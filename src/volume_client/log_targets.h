// Log targets of the volume client library (records go through common/logging.h). The Python
// bridge forwards every target that begins with `kLogTarget`.
#pragma once

#include <string_view>

namespace vireo::volume_client {

inline constexpr std::string_view kLogTarget = "vireo_volume_client";
// RPC plumbing and catalogue calls.
inline constexpr std::string_view kClientLogTarget = "vireo_volume_client::client";
// Uploads, staging, remote sources.
inline constexpr std::string_view kUploadLogTarget = "vireo_volume_client::upload";

}  // namespace vireo::volume_client
