// SharedBytes: an immutable run of bytes kept alive by a shared owner, so that a slice of a large
// buffer (a caller's in-memory file, a Python bytes object, a pack) can be handed to hashing and
// to HTTP bodies without a copy.
//
//   SharedBytes whole = SharedBytes::copy_of("hello");          // owns a fresh buffer
//   SharedBytes part = whole.slice(1, 3);                        // "ell", same owner, no copy
//   auto body = volume_client::bytes_body(part.owner(), part.view());
//
// Thread safety: a value is immutable; copies share the owner (reference-counted).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vireo::volume_upload {

class SharedBytes {
 public:
  // No bytes.
  SharedBytes() = default;
  // `view`, kept alive by `owner`. REQUIRES: `owner` keeps the bytes of `view` unchanged.
  SharedBytes(std::shared_ptr<const void> owner, std::string_view view) noexcept
      : owner_(std::move(owner)), view_(view) {}
  // The whole of a shared string. REQUIRES: `bytes` is not null.
  explicit SharedBytes(std::shared_ptr<const std::string> bytes) noexcept
      : owner_(bytes), view_(*bytes) {}

  // A new buffer holding `bytes` (moved in).
  [[nodiscard]] static SharedBytes adopt(std::string bytes) {
    return SharedBytes(std::make_shared<const std::string>(std::move(bytes)));
  }
  [[nodiscard]] static SharedBytes copy_of(std::string_view bytes) { return adopt(std::string(bytes)); }

  [[nodiscard]] std::string_view view() const noexcept { return view_; }
  [[nodiscard]] std::uint64_t size() const noexcept { return view_.size(); }
  [[nodiscard]] bool empty() const noexcept { return view_.empty(); }
  [[nodiscard]] const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

  // Bytes [offset, offset + length) sharing this owner. REQUIRES: the range lies inside.
  [[nodiscard]] SharedBytes slice(std::uint64_t offset, std::uint64_t length) const noexcept {
    return SharedBytes(owner_, view_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
  }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace vireo::volume_upload
