// HeaderMap: the request headers of one outgoing gRPC call, as the interceptors and the remote call
// client assemble them before handing them to the ClientContext.
//
// Keys are stored as given (callers pass lower-case names); `set` replaces every earlier value of
// a key, so a key occurs at most once. Iteration keeps the order in which keys first appeared.
// Values may carry credentials ("Bearer <token>"), so a value's bytes are zeroed before its memory
// is released (on replacement and on destruction). Not thread-safe; each call owns its own map.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/wiped_pairs.h"

namespace vireo::grpc_support {

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Sets `key` to `value`, replacing the value it had.
  void set(std::string key, std::string value);

  // The value of `key`, or null when absent.
  [[nodiscard]] const std::string* find(std::string_view key) const noexcept;

  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_.items(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.items().empty(); }

 private:
  common::WipedPairs entries_;
};

}  // namespace vireo::grpc_support
