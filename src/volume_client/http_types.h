// Plain values exchanged with the HTTP transport: methods, header lists and answers.
//
//   HttpResponse answer = ...;
//   if (auto range = answer.header("Content-Range")) { ... }   // name compared ignoring ASCII case
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/wiped_pairs.h"

namespace vireo::volume_client {

enum class HttpMethod : std::uint8_t { get = 0, put = 1, post = 2 };

using Header = std::pair<std::string, std::string>;

// An ordered list of (name, value) header pairs; duplicates are allowed and kept in order.
//
// Header lists usually carry a bearer token, so every value is overwritten with zeros when the
// list (or a value it drops) is destroyed. Copies are independent.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(std::initializer_list<Header> pairs) : pairs_(pairs) {}
  explicit HeaderList(std::vector<Header> pairs) : pairs_(std::move(pairs)) {}

  void add(std::string name, std::string value) { pairs_.items().emplace_back(std::move(name), std::move(value)); }
  void append(const HeaderList& other) {
    pairs_.items().insert(pairs_.items().end(), other.pairs().begin(), other.pairs().end());
  }

  // The value of the first header whose name equals `name` ignoring ASCII case, if any.
  [[nodiscard]] std::optional<std::string_view> find(std::string_view name) const;

  [[nodiscard]] const std::vector<Header>& pairs() const noexcept { return pairs_.items(); }
  [[nodiscard]] std::size_t size() const noexcept { return pairs().size(); }
  [[nodiscard]] bool empty() const noexcept { return pairs().empty(); }
  [[nodiscard]] auto begin() const noexcept { return pairs().begin(); }
  [[nodiscard]] auto end() const noexcept { return pairs().end(); }
  [[nodiscard]] const Header& operator[](std::size_t i) const { return pairs()[i]; }

  friend bool operator==(const HeaderList& a, const HeaderList& b) { return a.pairs_ == b.pairs_; }

 private:
  common::WipedPairs pairs_;
};

// True if the two names are equal ignoring ASCII case.
[[nodiscard]] bool header_name_equals(std::string_view a, std::string_view b) noexcept;

// True if `text` holds CR, LF or NUL. Header texts go on the wire verbatim: a line break would
// start a header of its own, and a NUL would cut the text short at the C boundary.
[[nodiscard]] bool breaks_header_line(std::string_view text) noexcept;

// The outcome of a request that received an answer, whatever its status.
struct HttpResponse {
  std::uint16_t status = 0;
  // The header fields of the final answer (an interim 1xx answer's are dropped) in the order
  // received, names as sent, values without surrounding spaces and tabs.
  HeaderList headers;
  // The first Retry-After header in milliseconds, when it holds a valid delay in seconds.
  std::optional<std::uint64_t> retry_after_ms;
  // The whole body, read to the end; empty when a body sink took it (see http_body.h).
  std::string body;

  // The value of the first header named `name` (ASCII case ignored), if any.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const { return headers.find(name); }

  [[nodiscard]] bool is_success() const noexcept { return status >= 200 && status <= 299; }
};

}  // namespace vireo::volume_client
