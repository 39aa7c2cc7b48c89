/*
 * Decides whether a 2xx answer to a Connect unary call is really a success by checking its headers
 * in a fixed order. A missing content-type is checked first, then the media type, then the content
 * coding. The first failing check decides the error code, and the message names the header value,
 * the status and the body length.
 */
#include "volume_client/unary_success.h"

#include <string>

#include "common/ascii.h"
#include "common/quoted_text.h"

namespace vireo::volume_client {
namespace {

// Strips only ASCII spaces and tabs, the whitespace HTTP allows around header values; other
// characters are kept.
[[nodiscard]] std::string_view trim_spaces(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

[[nodiscard]] std::string answer_text(const HttpResponse& response) {
  // For example, a 200 answer with a 512-byte body gives "a 200 answer of 512 bytes".
  return "a " + std::to_string(response.status) + " answer of " + std::to_string(response.body.size()) + " bytes";
}

[[nodiscard]] std::string expecting_proto() { return "; expecting \"" + std::string(kConnectProtoContentType) + "\""; }

}  // namespace

std::optional<ConnectError> unary_success_mismatch(const HttpResponse& response) {
  const auto content_type = response.header("content-type");
  if (!content_type) {
    return ConnectError(ConnectCode::unknown, "no content-type in " + answer_text(response) + expecting_proto());
  }
  // Parameters are cut at the first ';' and the rest trimmed, so "Application/Proto ; charset=x"
  // becomes "Application/Proto", which matches ignoring case. A header with no ';' is kept whole,
  // because `find` returns npos and `substr` then takes everything.
  const std::string_view media_type = trim_spaces(content_type->substr(0, content_type->find(';')));
  if (!common::ascii_equals_ignore_case(media_type, kConnectProtoContentType)) {
    constexpr std::string_view kApplication = "application/";
    // The type must be strictly longer than "application/", so a bare "application/" gives unknown
    // rather than internal.
    const bool another_codec = media_type.size() > kApplication.size() &&
                               common::ascii_equals_ignore_case(media_type.substr(0, kApplication.size()), kApplication);
    return ConnectError(another_codec ? ConnectCode::internal : ConnectCode::unknown,
                        "invalid content-type " + common::quoted_text(*content_type) + " in " + answer_text(response) +
                            expecting_proto());
  }
  // An empty, all-blank or "identity" coding (any case) passes; any other coding fails with
  // internal.
  if (const auto coding = response.header("content-encoding");
      coding && !trim_spaces(*coding).empty() && !common::ascii_equals_ignore_case(trim_spaces(*coding), "identity")) {
    return ConnectError(ConnectCode::internal, "unexpected content-encoding " + common::quoted_text(*coding) + " in " +
                                                   answer_text(response) + "; none was asked for");
  }
  return std::nullopt;
}

}  // namespace vireo::volume_client
