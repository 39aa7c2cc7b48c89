/*
 * Renders a gRPC status as one line of text from its code, message, details and metadata, escaping
 * each part so that control characters and arbitrary bytes stay visible and quotes cannot end a
 * field early.
 */
#include "common/grpc_status_text.h"

#include <cstdio>
#include <iterator>

namespace vireo::common {

std::string grpc_code_name(int code) {
  static constexpr const char* kNames[] = {
      "Ok",       "Cancelled",     "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",    "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code indexes the table directly. Example: 5 gives "NotFound"; 17 and -1 give "Code(17)"
  // and "Code(-1)".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string byte_literal(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string grpc_status_text(int code, std::string_view message, std::string_view details,
                             const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string meta = "MetadataMap { headers: {";
  // Pairs keep their given order, separated by ", "; empty metadata gives "MetadataMap { headers:
  // {} }".
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) meta += ", ";
    meta += quoted_text(metadata[i].first) + ": " + quoted_text(metadata[i].second);
  }
  meta += "} }";
  return "status: " + grpc_code_name(code) + ", message: " + quoted_text(message) +
         ", details: " + byte_literal(details) + ", metadata: " + meta;
}

}  // namespace vireo::common
