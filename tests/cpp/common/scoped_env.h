// ScopedEnv: sets or clears one environment variable for a scope and restores it afterwards.
//
//   ScopedEnv file("SSL_CERT_FILE", std::nullopt);    // unset until the end of the scope
//
// Thread safety: none; the environment is process-wide, so tests using it run single-threaded.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace vireo::common::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is nothing.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vireo::common::testing
