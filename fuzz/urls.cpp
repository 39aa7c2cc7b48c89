// URL and authority handling: endpoint URIs of the gRPC clients (parse_endpoint_uri, after the
// remote-call client's scheme normalization) and the signed object-store URLs the volume service
// hands out (signed_upload_headers' Azure detection, the URL-keyed retry jitter).
//
// Invariants: nothing escapes; a parsed endpoint has a non-empty host made of authority
// characters, bracketed exactly when it is an IPv6 literal, and `host_and_port()` parses back to
// the same host and effective port (also with the scheme in front); the Azure header is added at
// most once, never when one is present, only to https URLs, and adding again changes nothing; the
// jitter stays within [base, base + base / 4] and depends only on its arguments.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "grpc_support/endpoint_uri.h"
#include "remote_call_client/config.h"
#include "volume_client/retry_delay.h"
#include "volume_client/signed_url.h"

namespace gs = vireo::grpc_support;
namespace vc = vireo::volume_client;

namespace {

std::uint16_t effective_port(const gs::EndpointUri& uri) { return uri.port.value_or(uri.scheme == "https" ? 443 : 80); }

void check_endpoint(std::string_view text) {
  auto uri = gs::parse_endpoint_uri(text);
  if (!uri) {
    FUZZ_CHECK(!uri.error().empty());
    return;
  }
  FUZZ_CHECK(!uri->host.empty());
  FUZZ_CHECK(uri->host.find_first_of("/?#@ ") == std::string::npos);
  const bool bracketed = uri->host.front() == '[';
  FUZZ_CHECK(bracketed == (uri->host.back() == ']' && uri->host.size() >= 3));
  if (!bracketed) FUZZ_CHECK(uri->host.find_first_of("[]:") == std::string::npos);
  FUZZ_CHECK(uri->grpc_target() == "dns:///" + uri->host_and_port());

  auto again = gs::parse_endpoint_uri(uri->host_and_port());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->host == uri->host);
  FUZZ_CHECK(again->port == effective_port(*uri));
  if (!uri->scheme.empty()) {
    auto with_scheme = gs::parse_endpoint_uri(uri->scheme + "://" + uri->host_and_port() + "/");
    FUZZ_CHECK(with_scheme.has_value());
    FUZZ_CHECK(with_scheme->scheme == uri->scheme && with_scheme->host == uri->host);
    FUZZ_CHECK(effective_port(*with_scheme) == effective_port(*uri));
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void check_signed_url(const std::string& url, const std::string& header_name) {
  const vc::HeaderList given{{header_name, "v"}, {"content-type", "application/octet-stream"}};
  const vc::HeaderList once = vc::signed_upload_headers(url, given);
  FUZZ_CHECK(once.size() == given.size() || once.size() == given.size() + 1);
  for (std::size_t i = 0; i < given.size(); ++i) FUZZ_CHECK(once[i] == given[i]);
  if (once.size() > given.size()) {
    FUZZ_CHECK(url.starts_with("https://"));
    FUZZ_CHECK(!ascii_iequal(header_name, "x-ms-blob-type"));
    FUZZ_CHECK(once[given.size()].first == "x-ms-blob-type" && once[given.size()].second == "BlockBlob");
  }
  FUZZ_CHECK(vc::signed_upload_headers(url, once) == once);
  // Without the named header the decision rests on the URL alone.
  const vc::HeaderList bare = vc::signed_upload_headers(url, vc::HeaderList{});
  FUZZ_CHECK(bare.size() <= 1);
  if (once.size() > given.size()) FUZZ_CHECK(bare.size() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool use_tls = input.ConsumeBool();
  const std::uint64_t base_ms = input.ConsumeIntegral<std::uint64_t>();
  const std::uint64_t attempt = input.ConsumeIntegral<std::uint64_t>();
  const std::string header_name = input.ConsumeRandomLengthString(20);
  const std::string text = input.ConsumeRemainingBytesAsString();

  check_endpoint(text);
  vireo::remote_call_client::RemoteCallClientConfig config;
  config.endpoint = text;
  config.use_tls = use_tls;
  const std::string normalized = config.normalized_endpoint();
  FUZZ_CHECK(normalized.find("://") != std::string::npos);
  FUZZ_CHECK(normalized.ends_with(text));
  check_endpoint(normalized);

  check_signed_url(text, header_name);

  const std::uint64_t pause = vc::jittered_retry_delay_ms(base_ms, text, attempt);
  FUZZ_CHECK(pause >= base_ms);
  FUZZ_CHECK(pause - base_ms <= base_ms / 4);
  FUZZ_CHECK(pause == vc::jittered_retry_delay_ms(base_ms, std::string(text), attempt));
  return 0;
}
