/*
 * Parses an endpoint URI in one left-to-right pass: an optional scheme before "://", then the
 * authority up to the first '/', '?' or '#'. Any path is checked for printable characters and then
 * discarded. Userinfo is dropped, a bracketed IPv6 host keeps its brackets, and the port is
 * optional.
 */
#include "grpc_support/endpoint_uri.h"

#include "common/ascii.h"

namespace vireo::grpc_support {
namespace {

// Texts and schemes longer than these limits are refused before their characters are examined.
constexpr std::size_t kMaxUriLength = 65534;
constexpr std::size_t kMaxSchemeLength = 64;

bool is_scheme_char(unsigned char c) { return common::ascii_is_alnum(c) || c == '+' || c == '-' || c == '.'; }

// RFC 3986 unreserved, sub-delims, and the authority's structural characters.
bool is_authority_char(unsigned char c) {
  if (common::ascii_is_alnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '[':
    case ']': case '%':
      return true;
    default:
      return false;
  }
}

// Printable ASCII only: space, control bytes, DEL and every non-ASCII byte are refused in the
// path.
bool is_path_char(unsigned char c) { return c > 0x20 && c < 0x7f; }

std::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view digits) {
  // An empty port text, as in "host:", yields no port rather than an error.
  if (digits.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (unsigned char c : digits) {
    if (!common::ascii_is_digit(c)) return std::unexpected("invalid port");
    value = value * 10 + (c - '0');
    // Checking after each digit keeps value within uint32, so "65536" fails at its last digit and
    // a long run of digits cannot wrap.
    if (value > 65535) return std::unexpected("invalid port");
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

}  // namespace

std::string EndpointUri::host_and_port() const {
  std::uint16_t effective = port.value_or(scheme == "https" ? 443 : 80);
  return host + ":" + std::to_string(effective);
}

std::expected<EndpointUri, std::string> parse_endpoint_uri(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string");
  if (text.size() > kMaxUriLength) return std::unexpected("uri too long");

  EndpointUri uri;
  std::string_view rest = text;
  if (auto separator = text.find("://"); separator != std::string_view::npos) {
    std::string_view scheme = text.substr(0, separator);
    if (scheme.size() > kMaxSchemeLength) return std::unexpected("scheme too long");
    if (scheme.empty() || !common::ascii_is_alpha(static_cast<unsigned char>(scheme[0]))) {
      return std::unexpected("invalid scheme");
    }
    for (unsigned char c : scheme) {
      if (!is_scheme_char(c)) return std::unexpected("invalid scheme");
    }
    uri.scheme = std::string(scheme);
    rest = text.substr(separator + 3);
  }

  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The path is only validated; nothing of it is stored in the result.
  std::string_view path = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  for (unsigned char c : authority) {
    if (!is_authority_char(c)) return std::unexpected("invalid uri character");
  }
  for (unsigned char c : path) {
    if (!is_path_char(c)) return std::unexpected("invalid uri character");
  }
  if (uri.scheme.empty() && !path.empty()) return std::unexpected("invalid format");
  if (authority.empty()) return std::unexpected("invalid format");

  // Userinfo up to the last '@' is dropped, so "u@host:1" gives host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid authority");
    // The brackets stay in host: "[::1]:50051" gives host "[::1]" and port text "50051".
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid authority");
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    // A second colon outside brackets is refused, so an unbracketed IPv6 literal such as "::1"
    // fails here.
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
      return std::unexpected("invalid authority");
    }
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::unexpected("invalid authority");
  }
  // Catches an empty host, as in ":80", and the empty literal "[]".
  if (host.empty() || host == "[]") return std::unexpected("invalid authority");
  auto port = parse_port(port_text);
  if (!port) return std::unexpected(port.error());
  uri.host = std::string(host);
  uri.port = *port;
  return uri;
}

}  // namespace vireo::grpc_support
