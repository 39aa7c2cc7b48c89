// SecretString: holds a token and overwrites its bytes with zeros before the memory is released.
//
// It has no stream operator and no implicit conversion, so a secret cannot end up in a log line by
// accident; `expose()` makes every read of the plain text visible in the code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vireo::common {

// Zeroes `size` bytes at `data` in a way the optimiser may not remove.
void secure_wipe(void* data, std::size_t size) noexcept;

// Zeroes the whole capacity of `text` (short strings live inside the object itself); the length
// is left as it was, so callers that go on to clear or destroy it decide what remains.
inline void wipe_string_storage(std::string& text) noexcept {
  if (text.capacity() > 0) secure_wipe(text.data(), text.capacity());
}

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : value_(text) {}
  // Takes over `text`; the moved-from string is wiped as far as it still holds bytes.
  explicit SecretString(std::string&& text) : value_(std::move(text)) { wipe_string(text); }
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { wipe_string(other.value_); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe_string(value_);
      value_ = other.value_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe_string(value_);
      value_ = std::move(other.value_);
      wipe_string(other.value_);
    }
    return *this;
  }
  ~SecretString() { wipe_string(value_); }

  [[nodiscard]] std::string_view expose() const noexcept { return value_; }
  [[nodiscard]] bool empty() const noexcept { return value_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return a.value_ == b.value_;
  }

 private:
  // Wipes the whole capacity (short strings live inside the object itself), then empties it.
  static void wipe_string(std::string& s) noexcept {
    wipe_string_storage(s);
    s.clear();
  }
  std::string value_;
};

}  // namespace vireo::common
