#include "service_auth/working_token_cell.h"

#include <mutex>
#include <utility>

namespace vireo::service_auth {

std::shared_ptr<const common::SecretString> WorkingTokenCell::get() const {
  std::shared_lock lock(mutex_);
  return value_;
}

void WorkingTokenCell::set(std::shared_ptr<const common::SecretString> header_value) {
  std::unique_lock lock(mutex_);
  value_.swap(header_value);
  // The previous value (now in `header_value`) is released after the lock, wiping itself.
}

}  // namespace vireo::service_auth
