// Request bodies that stream out of a source and answer bodies that stream into a sink.
//
//   // A signed PUT of a shared buffer: every attempt reads the same bytes again, nothing is copied.
//   auto body = bytes_body(std::make_shared<const std::string>(std::move(pack)));
//   HttpRequest put{HttpMethod::put, url, headers, body};
//
//   // A ranged GET written straight into its place in a preallocated buffer, length checked.
//   PositionalBodySink sink(std::span<char>(buffer).subspan(offset, size));
//   auto answer = sender.send(get, sink, cancel);   // 2xx: bytes in `buffer`; else in answer->body
//
// A source is read by position, so it keeps no cursor: one source serves every attempt of a
// request (and the sender's own rewinds) unchanged. A sink sees the head of the answer first and
// chooses whether it takes the body; the body of an answer it declines (typically a non-2xx
// answer) stays in `HttpResponse::body` for the caller to read.
//
// Thread safety: sources must allow concurrent `read_at` calls. A sink serves one send at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "volume_client/error.h"
#include "volume_client/http_types.h"

namespace vireo::volume_client {

// The bytes of a request body, read by position.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;

  // The body length; sent as Content-Length.
  [[nodiscard]] virtual std::uint64_t size() const noexcept = 0;

  // Copies body bytes from `offset` (< `size()`) into `buffer` (not empty) and returns how many,
  // at least one. An error ends the send with that error.
  [[nodiscard]] virtual std::expected<std::size_t, VolumeClientError> read_at(std::uint64_t offset,
                                                                              std::span<char> buffer) const = 0;

  // The whole body when it sits in memory, so a sender may hand it over without reading it
  // piece by piece; empty for bodies that must be read.
  [[nodiscard]] virtual std::optional<std::string_view> contiguous() const noexcept { return std::nullopt; }
};

// A body held in memory: `bytes`, kept alive by `owner` (a shared buffer, or a larger one that
// `bytes` is a slice of).
class BytesBodySource final : public HttpBodySource {
 public:
  BytesBodySource(std::shared_ptr<const void> owner, std::string_view bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  [[nodiscard]] std::uint64_t size() const noexcept override { return bytes_.size(); }
  [[nodiscard]] std::expected<std::size_t, VolumeClientError> read_at(std::uint64_t offset,
                                                                      std::span<char> buffer) const override;
  [[nodiscard]] std::string_view bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::optional<std::string_view> contiguous() const noexcept override { return bytes_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
};

// The whole of a shared buffer. REQUIRES: `bytes` is not null.
[[nodiscard]] std::shared_ptr<const HttpBodySource> bytes_body(std::shared_ptr<const std::string> bytes);
// A slice of a buffer that `owner` keeps alive.
[[nodiscard]] std::shared_ptr<const HttpBodySource> bytes_body(std::shared_ptr<const void> owner,
                                                               std::string_view bytes);
// Bytes the caller keeps alive until every send given this source has returned (a unary call's
// encoded request, which lives on the caller's stack).
[[nodiscard]] std::shared_ptr<const HttpBodySource> borrowed_bytes_body(std::string_view bytes);

// Where the body of an answer goes.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;

  // The head of an answer arrived (`head.body` is empty). True: this sink takes the body; false:
  // the body goes to `HttpResponse::body` instead. An error aborts the transfer and becomes the
  // result of the send. Called once per send, before any body byte.
  [[nodiscard]] virtual std::expected<bool, VolumeClientError> on_head(const HttpResponse& head) = 0;

  // The next bytes of a taken body, in order. An error aborts the transfer and becomes the result.
  [[nodiscard]] virtual std::expected<void, VolumeClientError> on_body(std::string_view bytes) = 0;

  // A taken body is complete. An error becomes the result of the send.
  [[nodiscard]] virtual std::expected<void, VolumeClientError> on_end() { return {}; }
};

// Takes every body into a string: the whole-body-in-memory form the unary calls use.
class StringBodySink final : public HttpBodySink {
 public:
  [[nodiscard]] std::expected<bool, VolumeClientError> on_head(const HttpResponse& head) override;
  [[nodiscard]] std::expected<void, VolumeClientError> on_body(std::string_view bytes) override;

  [[nodiscard]] std::string take() { return std::move(body_); }

 private:
  std::string body_;
};

// Writes a bytes run at an offset of the destination (a buffer, a file); an error ends the send.
using PositionalWriter = std::function<std::expected<void, VolumeClientError>(std::uint64_t offset,
                                                                              std::string_view bytes)>;

// Takes the body of a 2xx answer and writes it through a positional writer: body byte i lands at
// `offset + i`. The body must be exactly `expected_length` bytes:
// - a longer body fails at its first surplus byte with "answer body exceeds the expected <n>
//   bytes", before the surplus is written (the destination past the range stays untouched);
// - a shorter one fails at the end with "answer body has <n> bytes, expected <m>".
// Both are transport errors; `failure()` tells them (and writer errors) apart from a failed
// delivery, and `received()` gives the body bytes seen. Non-2xx bodies are declined.
//
// The sink may be handed to the next attempt of the same request: each answer starts it afresh.
class PositionalBodySink final : public HttpBodySink {
 public:
  PositionalBodySink(PositionalWriter writer, std::uint64_t offset, std::uint64_t expected_length);
  // Into `destination`, which must outlive the sends: body byte i goes to destination[i], and the
  // body must fill it exactly.
  explicit PositionalBodySink(std::span<char> destination);

  [[nodiscard]] std::expected<bool, VolumeClientError> on_head(const HttpResponse& head) override;
  [[nodiscard]] std::expected<void, VolumeClientError> on_body(std::string_view bytes) override;
  [[nodiscard]] std::expected<void, VolumeClientError> on_end() override;

  [[nodiscard]] std::uint64_t expected_length() const noexcept { return expected_; }
  // Body bytes of the current answer seen so far (surplus bytes included).
  [[nodiscard]] std::uint64_t received() const noexcept { return received_; }
  // The error this sink (or its writer) ended the current answer with, if any.
  [[nodiscard]] const std::optional<VolumeClientError>& failure() const noexcept { return failure_; }

 private:
  std::expected<void, VolumeClientError> fail(VolumeClientError error);

  PositionalWriter writer_;
  std::uint64_t offset_;
  std::uint64_t expected_;
  std::uint64_t received_ = 0;
  std::optional<VolumeClientError> failure_;
};

}  // namespace vireo::volume_client
