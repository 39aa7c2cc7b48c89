// Which bytes a request header value may carry.
#pragma once

#include <string_view>

namespace vireo::grpc_support {

// True when every byte of `value` is printable ASCII (32 to 126).
//
// HTTP also allows horizontal tab and bytes from 128 up, but the gRPC core refuses such values
// when a call starts (and the C++ API aborts the process on that refusal), so they are rejected
// here, before anything is sent, like the control bytes 0-31 and DEL.
[[nodiscard]] bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace vireo::grpc_support
