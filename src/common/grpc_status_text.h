// The text form of a gRPC status used in error messages:
//   status: <CodeName>, message: "<message>", details: b"<details>", metadata: MetadataMap { headers: {...} }
// Free of gRPC headers so every library (and its tests) can format statuses the same way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireo::common {

// "Ok", "Cancelled", ..., "Unauthenticated"; "Code(<n>)" for codes outside 0..16.
std::string grpc_code_name(int code);

// Double-quoted, with quotes, backslashes and control characters escaped; UTF-8 kept as is.
std::string quoted_text(std::string_view text);

// A byte-string literal b"...": printable ASCII kept, other bytes as \xNN.
std::string byte_literal(std::string_view bytes);

std::string grpc_status_text(int code, std::string_view message, std::string_view details,
                             const std::vector<std::pair<std::string, std::string>>& metadata);

}  // namespace vireo::common
