/*
 * Builds the display text of a RemoteCallError by visiting its variant. Each alternative has its
 * own overload, which puts a fixed label in front of that alternative's payload. The endpoint and
 * metadata forms quote the offending text in backticks, and the Status form reads the text of the
 * shared gRPC status.
 */
#include "remote_call_client/error.h"

#include "common/duration_text.h"

namespace vireo::remote_call_client {

std::string RemoteCallError::display() const {
  struct Visitor {
    std::string operator()(const Timeout& e) const {
      // The deadline is rendered by common::format_duration.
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
    // Dereferences the shared status pointer; from_status always fills it.
    std::string operator()(const Status& e) const { return "gRPC status: " + e.status->text(); }
    std::string operator()(const ServiceAuth& e) const { return "service auth error: " + e.text; }
    std::string operator()(const RemoteCallFailed& e) const { return "remote call failed: " + e.text; }
    std::string operator()(const Runtime& e) const { return "runtime error: " + e.os_error; }
  };
  // std::visit requires an overload for every alternative, so adding a variant without a display
  // form fails to compile.
  return std::visit(Visitor{}, variant_);
}

}  // namespace vireo::remote_call_client
