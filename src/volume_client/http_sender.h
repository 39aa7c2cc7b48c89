// HttpSender: the seam between the volume client and the network. The libcurl `HttpClient`
// (http_client.h) is the one real implementation; tests drive the transport and the client
// through a scripted in-process sender instead.
//
//   HttpRequest request{HttpMethod::put, url, {{"content-type", "application/octet-stream"}}, body};
//   auto answer = sender.send(request, cancel);            // whole body in answer->body
//   auto ranged = sender.send(get, sink, cancel);          // body streamed into `sink`
//   if (ranged && ranged->status == 206) { auto range = ranged->header("content-range"); }
//
// Every send first refuses, without sending anything: a cancelled token (`cancelled_error()`), a
// URL holding a NUL character, and header names or values holding CR, LF or NUL, which would cut
// or split the header line (transport errors naming the header, never quoting its value).
// Implementations see only requests that passed.
//
// Thread safety: implementations must allow `send` from any number of threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "volume_client/error.h"
#include "volume_client/http_body.h"
#include "volume_client/http_types.h"

namespace vireo::volume_client {

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  // Sent in this order, duplicates kept.
  HeaderList headers{};
  // The body, or null for none. A PUT or POST without one sends an empty body.
  std::shared_ptr<const HttpBodySource> body{};
};

class HttpSender {
 public:
  virtual ~HttpSender() = default;

  // Sends `request` and returns the answer whatever its status; its body goes to `sink` if the
  // sink takes it, else into `HttpResponse::body`. Fails with a transport error when no complete
  // answer arrived, with the error of the body source or sink that stopped the transfer, or with
  // `cancelled_error()`.
  [[nodiscard]] std::expected<HttpResponse, VolumeClientError> send(const HttpRequest& request, HttpBodySink& sink,
                                                                    const common::CancellationToken& cancel) const;

  // The same with the whole body in `HttpResponse::body`.
  [[nodiscard]] std::expected<HttpResponse, VolumeClientError> send(const HttpRequest& request,
                                                                    const common::CancellationToken& cancel) const;

  // The same for a body held by the caller for the duration of the call.
  [[nodiscard]] std::expected<HttpResponse, VolumeClientError> send(HttpMethod method, const std::string& url,
                                                                    const HeaderList& headers,
                                                                    std::optional<std::string_view> body,
                                                                    const common::CancellationToken& cancel) const;

 protected:
  // Sends a request that passed the checks above. Implementations hand the answer to a
  // `ResponseReceiver` over `sink`, so that every sender routes bodies the same way.
  [[nodiscard]] virtual std::expected<HttpResponse, VolumeClientError> send_checked(
      const HttpRequest& request, HttpBodySink& sink, const common::CancellationToken& cancel) const = 0;
};

// Assembles one answer for a sender implementation: builds the response from the head (status,
// headers, Retry-After), asks the sink whether it takes the body, and routes the body bytes.
class ResponseReceiver {
 public:
  explicit ResponseReceiver(HttpBodySink& sink) : sink_(sink) {}

  // The head of the final answer. Call once, before any body byte.
  [[nodiscard]] std::expected<void, VolumeClientError> head(std::uint16_t status, HeaderList headers);
  [[nodiscard]] bool has_head() const noexcept { return has_head_; }

  // The next body bytes. REQUIRES: `has_head()`.
  [[nodiscard]] std::expected<void, VolumeClientError> body(std::string_view bytes);

  // The body is complete: ends the sink's part and returns the response. REQUIRES: `has_head()`.
  [[nodiscard]] std::expected<HttpResponse, VolumeClientError> finish();

 private:
  HttpBodySink& sink_;
  HttpResponse response_;
  bool has_head_ = false;
  bool sink_takes_body_ = false;
};

}  // namespace vireo::volume_client
