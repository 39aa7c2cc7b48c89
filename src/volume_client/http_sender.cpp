/*
 * Checks every request once in the non-virtual `HttpSender::send` and then hands it to the
 * implementation's `send_checked`; the two other overloads funnel into that checked path.
 * `ResponseReceiver` assembles one answer over a sink. `head` records status, headers and the
 * parsed Retry-After, then asks the sink whether it takes the body. `body` routes each chunk to
 * the sink or into the response. `finish` ends the sink's part and hands back the response, so
 * calls must run in that order.
 */
#include "volume_client/http_sender.h"

#include "volume_client/retry_after.h"

namespace vireo::volume_client {
namespace {

// A header name fit to quote in an error: its printable ASCII only, never its value.
std::string header_name_for_error(std::string_view name) {
  std::string shown = "\"";
  // Bytes outside 32..126 become '?', whatever the signedness of char, so "x\ry" shows as "x?y"
  // and no control byte reaches a log.
  for (char c : name) shown += (c >= 32 && c < 127) ? c : '?';
  return shown + "\"";
}

}  // namespace

std::expected<HttpResponse, VolumeClientError> HttpSender::send(const HttpRequest& request, HttpBodySink& sink,
                                                                const common::CancellationToken& cancel) const {
  // Cancellation is tested first, so a cancelled call returns `cancelled_error()` even for a
  // malformed request.
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  if (request.url.find('\0') != std::string::npos) {
    return std::unexpected(VolumeClientError::transport("URL contains a NUL character"));
  }
  for (const Header& header : request.headers) {
    // Names and values are both checked, but the error quotes only the name, since values may hold
    // a bearer token.
    if (breaks_header_line(header.first) || breaks_header_line(header.second)) {
      return std::unexpected(
          VolumeClientError::transport("header " + header_name_for_error(header.first) +
                                       " contains a line break or NUL character"));
    }
  }
  return send_checked(request, sink, cancel);
}

std::expected<HttpResponse, VolumeClientError> HttpSender::send(const HttpRequest& request,
                                                                const common::CancellationToken& cancel) const {
  StringBodySink sink;
  auto response = send(request, sink, cancel);
  // Only a successful answer gets the collected text as its body; a failure returns the error
  // untouched.
  if (response) response->body = sink.take();
  return response;
}

std::expected<HttpResponse, VolumeClientError> HttpSender::send(HttpMethod method, const std::string& url,
                                                                const HeaderList& headers,
                                                                std::optional<std::string_view> body,
                                                                const common::CancellationToken& cancel) const {
  // The body only borrows the caller's bytes, which must outlive the call; no body gives a null
  // source.
  HttpRequest request{method, url, headers, body ? borrowed_bytes_body(*body) : nullptr};
  return send(request, cancel);
}

std::expected<void, VolumeClientError> ResponseReceiver::head(std::uint16_t status, HeaderList headers) {
  has_head_ = true;
  response_.status = status;
  response_.headers = std::move(headers);
  // Only the first Retry-After header is read; an unparsable value leaves `retry_after_ms` empty.
  if (auto retry_after = response_.header("retry-after")) response_.retry_after_ms = parse_retry_after_ms(*retry_after);
  auto takes = sink_.on_head(response_);
  // A sink that refuses the head fails the answer before any body byte, and `sink_takes_body_`
  // stays false.
  if (!takes) return std::unexpected(std::move(takes.error()));
  sink_takes_body_ = *takes;
  return {};
}

std::expected<void, VolumeClientError> ResponseReceiver::body(std::string_view bytes) {
  if (sink_takes_body_) return sink_.on_body(bytes);
  // When the sink declined the body, every chunk is buffered whole in the response.
  response_.body.append(bytes);
  return {};
}

std::expected<HttpResponse, VolumeClientError> ResponseReceiver::finish() {
  if (sink_takes_body_) {
    // `on_end` runs only for a sink that took the body, and its failure replaces the response.
    if (auto ended = sink_.on_end(); !ended) return std::unexpected(std::move(ended.error()));
  }
  // The response is moved out, so `finish` yields it once.
  return std::move(response_);
}

}  // namespace vireo::volume_client
