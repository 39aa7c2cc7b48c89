// Conversion of the auth service's `expires_at` timestamp into a wall-clock time.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/timestamp.pb.h>

namespace vireo::service_auth {

// `timestamp` null (absent) -> "<context>: missing expires_at"; negative seconds, nanos outside
// 0..999,999,999 or a time past the largest representable one -> "<context>: invalid expiration";
// otherwise the Unix epoch plus seconds and nanos.
std::expected<std::chrono::system_clock::time_point, std::string> timestamp_to_system_time(
    const google::protobuf::Timestamp* timestamp, std::string_view context);

}  // namespace vireo::service_auth
