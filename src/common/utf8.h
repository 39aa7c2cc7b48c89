// UTF-8 validation: the strict form (no surrogates, no overlong forms, nothing past U+10FFFF).
#pragma once

#include <string_view>

namespace vireo::common {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace vireo::common
