// What makes a 2xx answer of a Connect unary call a success.
//
//   if (auto wrong = unary_success_mismatch(response)) return std::unexpected(VolumeClientError::connect(*wrong));
//
// A 2xx status alone proves little: a captive portal, a misconfigured proxy or a web server at the
// wrong path answers 200 with an HTML page or nothing at all, and an empty body decodes as the
// all-default message, a failure that would read as an empty success. A success of the volume
// service is exactly an "application/proto" answer (media type compared ignoring ASCII case,
// parameters ignored) in no content coding, since the calls ask for none. Anything else is an
// error naming what arrived, with the codes the Connect protocol gives a client for it:
//  - no content type, or one that is no "application/..." type at all: unknown (not a Connect
//    answer, whoever sent it);
//  - another "application/..." type (another codec): internal;
//  - a content coding other than identity: internal.
//
// Thread safety: pure function.
#pragma once

#include <optional>
#include <string_view>

#include "volume_client/error.h"
#include "volume_client/http_types.h"

namespace vireo::volume_client {

// The media type of a unary call's body and of its successful answer.
inline constexpr std::string_view kConnectProtoContentType = "application/proto";

// Nothing when the 2xx `response` is a Connect success; otherwise the error to report instead.
[[nodiscard]] std::optional<ConnectError> unary_success_mismatch(const HttpResponse& response);

}  // namespace vireo::volume_client
