// signed_request_with_retry: the loop around one signed object-store request, shared by chunk,
// pack and commit-intent uploads and by chunk and pack downloads.
//
//   SignedTransfer put;
//   put.label = "upload chunk";
//   put.kind = SignedRequestKind::upload;
//   put.url = item.signed_upload_uri();
//   put.headers = octet_stream_headers();
//   put.body = bytes_body(owner, chunk_bytes);                 // resent unchanged on every attempt
//   put.refresh = [&](const CancellationToken& c) { return refresh_upload_url(key, c); };
//   put.throttle = throttle;                                   // shared by the whole upload call
//   put.max_attempts = std::max<std::uint64_t>(config.max_chunk_retries, 1);
//   put.max_backoffs = config.max_rate_limit_retries;
//   auto answer = signed_request_with_retry(client.transport(), std::move(put), *client.clock(), cancel);
//
//   SignedTransfer get;                                        // a download streams into a sink
//   get.label = "download chunk";
//   get.url = chunk.signed_download_uri();
//   get.sink = &sink;                                          // takes the 2xx body only
//
// What each answer does (all failures are transport errors unless said otherwise):
// - no answer (delivery failure): counts an attempt; the error is `signed_request_transport_error`
//   of the label and kind; retried after `jittered_retry_delay_ms(250 * attempts, url, attempts)`.
// - 2xx: success (uploads log "<label> bytes=<n> elapsed_ms=<ms>" at debug).
// - 400, 401, 403 the first time: warn "<label> signed URL rejected status=<s> refreshing", take a
//   fresh URL from `refresh` (its error ends the transfer) and retry at once, counting nothing.
//   Afterwards (or without a refresh operation) these are ordinary failed statuses.
// - 429 with a throttle: warn "<label> rate limited status=429 backoff_ms=<ms>" and push the
//   throttle's not-before time by Retry-After, else 1000 * 2^min(backoffs, 5) capped at 30000 ms;
//   counts a backoff, not an attempt. Past `max_backoffs`: "<label> failed: HTTP 429 after <n>
//   rate-limit backoffs". Without a throttle a 429 is an ordinary failed status.
// - 503: counts an attempt; warn "<label> unavailable attempt=<a>/<max> backoff_ms=<ms>" and wait
//   Retry-After, else the jittered delay; when the budget is spent: "<label> failed: HTTP 503 after
//   <a> attempts".
// - any other status: counts an attempt with the error "<label> failed: HTTP <status>", retried
//   after the jittered delay; when the budget is spent, the last error is returned.
// Non-2xx bodies are never kept. An error of the sink itself (a write into the destination, a body
// longer or shorter than the sink expects) ends the transfer at once with that error; cancellation
// ends it with `cancelled_error()`, in a pause or a send alike.
//
// Records go to the target "vireo_volume_client::upload" for uploads and "vireo_volume_client"
// otherwise. Pauses go through the injected clock, so tests assert them without waiting.
//
// Thread safety: a transfer runs on the calling thread; any number run at once, sharing a
// throttle (lock-free) and the transport's signed-URL limiter.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/cancellation.h"
#include "common/clock.h"
#include "volume_client/error.h"
#include "volume_client/http_body.h"
#include "volume_client/http_types.h"
#include "volume_client/signed_url.h"
#include "volume_client/throttle.h"
#include "volume_client/transport.h"

namespace vireo::volume_client {

// Obtains a fresh signed URL for the same object (the previous one was rejected).
using SignedUrlRefresh =
    std::function<std::expected<std::string, VolumeClientError>(const common::CancellationToken& cancel)>;

// One object transfer. Plain data; `signed_request_with_retry` takes it by value.
struct SignedTransfer {
  // Names the object in logs and messages: "upload chunk", "upload pack", "upload intent",
  // "download chunk", "download pack".
  std::string label;
  // `upload` sends a PUT with `signed_upload_headers` applied; `download` and `make_request` a GET.
  SignedRequestKind kind = SignedRequestKind::download;
  // The current signed URL; replaced by a refresh.
  std::string url;
  // Request headers (an upload's content type, a download's byte range).
  HeaderList headers;
  // An upload's body, shared and resent unchanged by every attempt; null for none.
  std::shared_ptr<const HttpBodySource> body;
  // Replaces a rejected URL once per transfer; null when the URL cannot be refreshed.
  SignedUrlRefresh refresh;
  // The operation's shared rate-limit pause; null for downloads and the commit-intent upload.
  std::shared_ptr<Throttle> throttle;
  // Budget of counted attempts; raised to at least 1.
  std::size_t max_attempts = 3;
  // Budget of rate-limit backoffs; used only with a throttle.
  std::size_t max_backoffs = 0;
  // Takes the body of the 2xx answer (streamed as it arrives) when set; else the body is returned
  // in `HttpResponse::body`. Each attempt starts it afresh (`on_head`). Must outlive the call.
  HttpBodySink* sink = nullptr;
};

// Runs `transfer` to its first 2xx answer, or to the error its budgets allow (see above).
[[nodiscard]] std::expected<HttpResponse, VolumeClientError> signed_request_with_retry(
    const HttpTransport& transport, SignedTransfer transfer, const common::Clock& clock,
    const common::CancellationToken& cancel);

// The pause before rate-limit retry number `backoffs` + 1 when the answer names none:
// min(1000 * 2^min(backoffs, 5), 30000) ms.
[[nodiscard]] std::uint64_t rate_limit_backoff_ms(std::size_t backoffs) noexcept;

}  // namespace vireo::volume_client
