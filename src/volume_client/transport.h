// HttpTransport: the volume client's only door to the network.
//
//   HttpTransport transport;                                  // a shared default HTTP client
//   auto body = transport.connect_unary(url, request_bytes, session_headers, cancel);
//   auto answer = transport.request(HttpMethod::get, url, {}, std::nullopt, cancel);
//   auto ranged = transport.request(HttpRequest{HttpMethod::get, url, {{"range", "bytes=0-9"}}}, sink, cancel);
//
//   HttpTransport scripted(std::make_shared<FakeSender>(...));   // tests: no socket at all
//
// `connect_unary` sends one Connect unary call (POST, binary protobuf body, no envelope) and turns
// a non-2xx answer into a Connect error; `request` sends any request and returns any answer. The
// retry loop, the session headers and the call URL belong to the callers (client.h).
//
// A transport may carry a signed-URL limiter: a semaphore shared by every copy made from it, from
// which each signed object-store request takes a permit (signed_request.h). Unary calls never do.
//
// Cheap to copy; copies share the sender and the limiter. Thread safety: all members may be called from any
// number of threads at once; no call keeps state afterwards.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "common/semaphore.h"
#include "volume_client/error.h"
#include "volume_client/http_body.h"
#include "volume_client/http_sender.h"
#include "volume_client/http_types.h"

namespace vireo::volume_client {

class HttpTransport {
 public:
  // A transport with its own default `HttpClient` (which still shares connections process-wide).
  HttpTransport();
  // A transport that sends through `sender`; a null sender gives a default `HttpClient`.
  explicit HttpTransport(std::shared_ptr<const HttpSender> sender);

  // Sends one request with the headers in the given order (duplicates allowed) and the body when
  // given. Any status is returned as a response; only a failure to get a complete answer (or a
  // cancellation) is an error. The first Retry-After header is read into `retry_after_ms`.
  [[nodiscard]] std::expected<HttpResponse, VolumeClientError> request_with_vireo_credentials(
      HttpMethod method, const std::string& url, const HeaderList& headers,
      std::optional<std::string_view> body, const common::CancellationToken& cancel) const;

  // The same operation under the name the rest of the library uses.
  [[nodiscard]] std::expected<HttpResponse, VolumeClientError> request(
      HttpMethod method, const std::string& url, const HeaderList& headers,
      std::optional<std::string_view> body, const common::CancellationToken& cancel) const {
    return request_with_vireo_credentials(method, url, headers, body, cancel);
  }

  // The same for a request whose body streams from a shared source (resent unchanged by every
  // attempt that reuses `request`); the whole answer body in `HttpResponse::body`.
  [[nodiscard]] std::expected<HttpResponse, VolumeClientError> request(
      const HttpRequest& request, const common::CancellationToken& cancel) const {
    return sender_->send(request, cancel);
  }

  // The same with the answer body streamed into `sink` when the sink takes it (http_body.h).
  [[nodiscard]] std::expected<HttpResponse, VolumeClientError> request(
      const HttpRequest& request, HttpBodySink& sink, const common::CancellationToken& cancel) const {
    return sender_->send(request, sink, cancel);
  }

  // One Connect unary call: POST `body` to `url` with "content-type: application/proto",
  // "connect-protocol-version: 1" and then `headers`. A 2xx "application/proto" answer returns its
  // body; a 2xx of another kind is the error `unary_success_mismatch` names (unary_success.h); any
  // other status returns the Connect error parsed from the answer (Retry-After is not used here).
  [[nodiscard]] std::expected<std::string, VolumeClientError> connect_unary(
      const std::string& url, std::string_view body, const HeaderList& headers,
      const common::CancellationToken& cancel) const;

  [[nodiscard]] const std::shared_ptr<const HttpSender>& sender() const noexcept { return sender_; }

  // A copy sharing this transport's sender whose signed requests take permits of `limiter` (null:
  // no limit). See `with_signed_url_concurrency` (signed_request.h) for the usual way in.
  [[nodiscard]] HttpTransport with_signed_url_limiter(std::shared_ptr<common::Semaphore> limiter) const;

  // The limiter of signed requests, or null when they are not limited.
  [[nodiscard]] const std::shared_ptr<common::Semaphore>& signed_url_limiter() const noexcept {
    return signed_url_limiter_;
  }

 private:
  std::shared_ptr<const HttpSender> sender_;
  std::shared_ptr<common::Semaphore> signed_url_limiter_;
};

}  // namespace vireo::volume_client
