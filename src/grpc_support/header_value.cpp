/*
 * Returns false at the first byte outside 0x20..0x7e; an empty value passes.
 */
#include "grpc_support/header_value.h"

namespace vireo::grpc_support {

bool is_valid_header_value(std::string_view value) noexcept {
  for (unsigned char byte : value) {
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}

}  // namespace vireo::grpc_support
