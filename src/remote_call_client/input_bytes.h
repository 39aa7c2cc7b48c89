// InputBytes: an immutable call input shared between the caller and gRPC without copying.
//
// It either owns its bytes (a string moved in) or views bytes that an owner handle keeps alive,
// such as a Python `bytes` object whose reference the handle holds. Copies share the bytes; the
// owner is released with the last copy, which may happen on a gRPC thread after the call that
// sent them has returned.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vireo::remote_call_client {

class InputBytes {
 public:
  InputBytes(std::string bytes)  // NOLINT: implicit, so plain strings serve as inputs
      : owner_(std::make_shared<const std::string>(std::move(bytes))),
        view_(*static_cast<const std::string*>(owner_.get())) {}
  InputBytes(const char* text) : InputBytes(std::string(text)) {}  // NOLINT: implicit, as above

  // Views `bytes`, which must stay valid and unchanged while `owner` (or a copy of it) lives.
  InputBytes(std::string_view bytes, std::shared_ptr<const void> owner) : owner_(std::move(owner)), view_(bytes) {}

  [[nodiscard]] std::string_view view() const noexcept { return view_; }
  [[nodiscard]] const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace vireo::remote_call_client
