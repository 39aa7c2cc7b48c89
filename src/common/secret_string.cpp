#include "common/secret_string.h"

#include <cstring>

namespace vireo::common {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  // Tell the compiler the zeroed memory is observed so the store is not dropped as dead.
  asm volatile("" : : "r"(data) : "memory");
}

}  // namespace vireo::common
