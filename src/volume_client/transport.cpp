/*
 * Sends every request of the volume client through one shared sender. Connect unary calls are
 * built here as a POST with the fixed Connect headers, and their answers are checked in order: a
 * failed send, then a 2xx whose kind must still pass `unary_success_mismatch`, then any other
 * status, which is parsed as a Connect error.
 */
#include "volume_client/transport.h"

#include "volume_client/connect_error.h"
#include "volume_client/http_client.h"
#include "volume_client/unary_success.h"

namespace vireo::volume_client {

HttpTransport::HttpTransport() : sender_(std::make_shared<const HttpClient>()) {}

// A null sender is replaced by a default `HttpClient`, so `sender_` is never null after either
// constructor and no member needs to check it.
HttpTransport::HttpTransport(std::shared_ptr<const HttpSender> sender) : sender_(std::move(sender)) {
  if (!sender_) sender_ = std::make_shared<const HttpClient>();
}

// The copy shares the sender through the shared pointer; only the limiter of the copy changes, and
// `*this` keeps its own limiter.
HttpTransport HttpTransport::with_signed_url_limiter(std::shared_ptr<common::Semaphore> limiter) const {
  HttpTransport copy = *this;
  copy.signed_url_limiter_ = std::move(limiter);
  return copy;
}

std::expected<HttpResponse, VolumeClientError> HttpTransport::request_with_vireo_credentials(
    HttpMethod method, const std::string& url, const HeaderList& headers,
    std::optional<std::string_view> body, const common::CancellationToken& cancel) const {
  return sender_->send(method, url, headers, body, cancel);
}

std::expected<std::string, VolumeClientError> HttpTransport::connect_unary(
    const std::string& url, std::string_view body, const HeaderList& headers,
    const common::CancellationToken& cancel) const {
  // The two protocol headers come first and the caller's headers are appended after them, so a
  // duplicate name from the caller is sent as a second header rather than replacing one of these.
  HttpRequest call{HttpMethod::post, url,
                   HeaderList{{"content-type", std::string(kConnectProtoContentType)}, {"connect-protocol-version", "1"}},
                   borrowed_bytes_body(body)};
  call.headers.append(headers);
  auto response = sender_->send(call, cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  // A 2xx answer is not yet a success: its content type and coding are checked before the body is
  // handed back.
  if (response->is_success()) {
    if (auto mismatch = unary_success_mismatch(*response)) return std::unexpected(VolumeClientError::connect(*mismatch));
    return std::move(response->body);
  }
  // Any non-2xx status, whatever its body, becomes a Connect error; the Retry-After value of the
  // response is dropped here.
  return std::unexpected(VolumeClientError::connect(parse_connect_error(response->status, response->body)));
}

}  // namespace vireo::volume_client
