// HttpTransport: the volume client's only door to the network.
//
//   HttpTransport transport;                                  // a shared default HTTP client
//   auto body = transport.connect_unary(url, request_bytes, session_headers, cancel);
//   auto answer = transport.request(HttpMethod::get, url, {}, std::nullopt, cancel);
//
// `connect_unary` sends one Connect unary call (POST, binary protobuf body, no envelope) and turns
// a non-2xx answer into a Connect error; `request` sends any request and returns any answer. The
// retry loop, the session headers and the call URL belong to the callers (client.h).
//
// Cheap to copy; copies share the HTTP client. Thread safety: all members may be called from any
// number of threads at once; no call keeps state afterwards.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "volume_client/error.h"
#include "volume_client/http_client.h"
#include "volume_client/http_types.h"

namespace vireo::volume_client {

class HttpTransport {
 public:
  // A transport with its own default `HttpClient` (which still shares connections process-wide).
  HttpTransport();
  explicit HttpTransport(std::shared_ptr<const HttpClient> client);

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

  // One Connect unary call: POST `body` to `url` with "content-type: application/proto",
  // "connect-protocol-version: 1" and then `headers`. A 2xx answer returns its body; any other
  // status returns the Connect error parsed from the answer (Retry-After is not used here).
  [[nodiscard]] std::expected<std::string, VolumeClientError> connect_unary(
      const std::string& url, std::string_view body, const HeaderList& headers,
      const common::CancellationToken& cancel) const;

  [[nodiscard]] const std::shared_ptr<const HttpClient>& http_client() const noexcept { return client_; }

 private:
  std::shared_ptr<const HttpClient> client_;
};

}  // namespace vireo::volume_client
