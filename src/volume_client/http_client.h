// HttpClient: the libcurl implementation of HttpSender (http_sender.h), the only real one.
//
//   HttpClient client;                       // settings from the environment (TLS roots)
//   auto response = client.send(HttpMethod::post, url, headers, body, cancel);
//   auto streamed = client.send(request, sink, cancel);    // body source out, body sink in
//
// Every client of the process shares one connection cache, DNS cache and TLS session cache (see
// curl_share.h), so copies of a transport, and clients built for the same endpoint, reuse warm
// connections. Each thread keeps one easy handle and reuses it for its requests.
//
// Timeouts: a connect timeout and a stall timeout (the transfer aborts when fewer than one byte
// per second moves for that long), but no overall timeout: large transfers may take as long as
// they keep moving. HTTP/2 is used when a TLS server offers it.
//
// Only http and https URLs are reached, and redirects are not followed. Request bodies are pulled from their
// source as the connection takes them (and read again from the start when libcurl must resend),
// answer bodies are pushed to the sink as they arrive: neither is ever copied whole.
//
// Cancellation: cancelling the token wakes the transfer at once and aborts it; the call then
// returns `cancelled_error()`.
//
// Thread safety: `send` may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "volume_client/error.h"
#include "volume_client/http_sender.h"
#include "volume_client/http_types.h"

namespace vireo::volume_client {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves less than one byte per second for this long fails (at least 1 second).
  std::chrono::seconds stall_timeout{120};
  // Trusted roots: a PEM bundle and a ':'-separated list of certificate directories. When both
  // are empty libcurl's compiled-in defaults apply; otherwise exactly these (an empty one is not
  // used, rather than the default).
  std::string ca_file;
  std::string ca_dir;

  // The roots of `common::locate_trust_store`, the search the gRPC channels use too:
  // SSL_CERT_FILE and SSL_CERT_DIR (which libcurl does not read by itself), else the operating
  // system's store wherever the distribution keeps it (libcurl's compiled-in path names only its
  // build machine's layout). `root_prefix` is passed on to the search; tests only.
  [[nodiscard]] static HttpClientOptions from_environment(std::string_view root_prefix = {});
};

class HttpClient final : public HttpSender {
 public:
  // Uses `HttpClientOptions::from_environment()`.
  HttpClient();
  explicit HttpClient(HttpClientOptions options);

  [[nodiscard]] const HttpClientOptions& options() const noexcept { return options_; }

 protected:
  // Failures without an answer carry libcurl's description.
  [[nodiscard]] std::expected<HttpResponse, VolumeClientError> send_checked(
      const HttpRequest& request, HttpBodySink& sink, const common::CancellationToken& cancel) const override;

 private:
  HttpClientOptions options_;
};

}  // namespace vireo::volume_client
