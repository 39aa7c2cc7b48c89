// WorkingTokenCell: the current `authorization` header value ("Bearer <working token>"), shared
// between the token provider (its only writer) and every WorkingTokenInterceptor.
//
// Thread safety: `get` and `set` may run concurrently from any threads. The lock is held only to
// copy or swap a shared pointer, never across anything that can fail or wait.
#pragma once

#include <memory>
#include <shared_mutex>

#include "common/secret_string.h"

namespace vireo::service_auth {

class WorkingTokenCell {
 public:
  // The current header value, or null before the first successful refresh. The returned value
  // stays valid (and unchanged) after a later `set`.
  [[nodiscard]] std::shared_ptr<const common::SecretString> get() const;

  // Replaces the whole value. `header_value` must already be a valid header value.
  void set(std::shared_ptr<const common::SecretString> header_value);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const common::SecretString> value_;
};

}  // namespace vireo::service_auth
