#include "remote_call_client/error.h"

#include <cstdio>

#include "common/duration_text.h"

namespace vireo::remote_call_client {
namespace {

// Quotes text the way error texts show strings: in double quotes, with quotes, backslashes and
// control characters escaped; other characters (UTF-8 included) are kept as they are.
std::string quoted(std::string_view text) {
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

// Binary details as a byte-string literal: printable ASCII kept, everything else as \xNN.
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

}  // namespace

std::string grpc_code_name(int code) {
  static constexpr const char* kNames[] = {
      "Ok",       "Cancelled",         "Unknown",           "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied",  "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",        "Unimplemented",     "Internal",        "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string GrpcStatus::text() const {
  std::string meta = "MetadataMap { headers: {";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) meta += ", ";
    meta += quoted(metadata[i].first) + ": " + quoted(metadata[i].second);
  }
  meta += "} }";
  return "status: " + grpc_code_name(code) + ", message: " + quoted(message) +
         ", details: " + byte_literal(details) + ", metadata: " + meta;
}

std::string RemoteCallError::display() const {
  struct Visitor {
    std::string operator()(const Timeout& e) const {
      return "call timed out after " + common::format_duration(e.deadline);
    }
    std::string operator()(const InvalidEndpoint& e) const {
      return "invalid endpoint URI `" + e.endpoint + "`: " + e.reason;
    }
    std::string operator()(const InvalidMetadataKey& e) const {
      return "invalid metadata key `" + e.key + "`: " + e.reason;
    }
    std::string operator()(const InvalidMetadataValue& e) const {
      return "invalid metadata value for `" + e.key + "`: " + e.reason;
    }
    std::string operator()(const Transport& e) const { return "transport error: " + e.description; }
    std::string operator()(const Status& e) const { return "gRPC status: " + e.status->text(); }
    std::string operator()(const ServiceAuth& e) const { return "service auth error: " + e.text; }
    std::string operator()(const RemoteCallFailed& e) const { return "remote call failed: " + e.text; }
    std::string operator()(const Runtime& e) const { return "runtime error: " + e.os_error; }
  };
  return std::visit(Visitor{}, variant_);
}

}  // namespace vireo::remote_call_client
