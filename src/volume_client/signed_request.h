// Requests to signed object-store URLs: one GET or PUT, sent without any session header through
// the transport's HTTP client, optionally limited in number by the transport's signed-URL limiter.
//
//   HttpTransport limited = with_signed_url_concurrency(client.transport(), 8);   // <= 8 in flight
//   auto put = upload_signed_url(limited, url, octet_stream_headers(), bytes_body(pack), cancel);
//   auto get = request_signed_url(limited, {HttpMethod::get, url, {{"range", "bytes=0-9"}}}, sink, cancel);
//   if (get && get->status == 403) { ...the URL expired: the caller refreshes it... }
//
// Any status comes back as a response: interpreting it (refreshes, retries, rate limits) is the
// caller's (signed_transfer.h). Errors: the sender's transport errors unchanged, `cancelled_error()`,
// and the transport error "signed URL limiter closed" when the limiter was closed.
//
// A permit is taken before sending and held until the answer has been read to its end (a slow
// body holds its slot), or the request failed or was abandoned.
//
// Thread safety: any number of threads may call these at once, on one transport or its copies.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "volume_client/error.h"
#include "volume_client/http_body.h"
#include "volume_client/http_sender.h"
#include "volume_client/http_types.h"
#include "volume_client/transport.h"

namespace vireo::volume_client {

// The error of an `acquire` on a closed signed-URL limiter.
inline constexpr std::string_view kSignedUrlLimiterClosed = "signed URL limiter closed";

// Sends `request` (no session headers are added) and returns the answer whatever its status, the
// whole body in `HttpResponse::body`.
[[nodiscard]] std::expected<HttpResponse, VolumeClientError> request_signed_url(
    const HttpTransport& transport, const HttpRequest& request, const common::CancellationToken& cancel);

// The same with a 2xx body streamed into `sink` when the sink takes it (http_body.h).
[[nodiscard]] std::expected<HttpResponse, VolumeClientError> request_signed_url(
    const HttpTransport& transport, const HttpRequest& request, HttpBodySink& sink,
    const common::CancellationToken& cancel);

// A PUT of `body` to `url` with `signed_upload_headers(url, headers)` (signed_url.h).
[[nodiscard]] std::expected<HttpResponse, VolumeClientError> upload_signed_url(
    const HttpTransport& transport, const std::string& url, HeaderList headers,
    std::shared_ptr<const HttpBodySource> body, const common::CancellationToken& cancel);

// A copy of `transport` sharing its HTTP client but carrying a fresh limiter of max(n, 1) permits,
// shared by every copy made from the result.
[[nodiscard]] HttpTransport with_signed_url_concurrency(const HttpTransport& transport, std::size_t n);

}  // namespace vireo::volume_client
