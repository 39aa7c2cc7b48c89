// UUID version 7 (RFC 9562): a 48-bit Unix-millisecond timestamp followed by random bits, used as
// the commit id of intents that have no content-derived identity.
//
//   std::string commit_id = new_uuid7();   // "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b"
//
//   Uuid7Generator generator(fake_clock, fake_random);   // tests inject time and randomness
//   Uuid id = generator.next();
//
// Layout: bytes 0-5 the timestamp (big-endian), byte 6 the version 7 in its high nibble, bytes
// 6-7 a 12-bit counter (rand_a), byte 8 the variant bits 10, the remaining 62 bits random.
// Within one generator ids strictly increase: in the same millisecond, or when the clock steps
// back, the previous timestamp is kept and the counter incremented; a counter that runs out
// moves the timestamp on by one millisecond. A fresh millisecond seeds the counter with 11
// random bits, leaving room for at least 2048 increments.
//
// Thread safety: `next` may be called from any thread (a mutex guards the last timestamp and
// counter); the clock and random source must be callable from those threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace vireo::volume_upload {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The canonical text: 32 lower-case hex digits in groups of 8-4-4-4-12 joined by hyphens.
  [[nodiscard]] std::string to_string() const;
  // The 48-bit timestamp field (Unix milliseconds for a version 7 id).
  [[nodiscard]] std::uint64_t unix_ms() const noexcept;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

class Uuid7Generator {
 public:
  // Unix milliseconds now.
  using Clock = std::function<std::uint64_t()>;
  // Fills the span with random bytes.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  // The wall clock and the operating system's random source.
  Uuid7Generator();
  Uuid7Generator(Clock clock, RandomSource random);

  [[nodiscard]] Uuid next();

 private:
  Clock clock_;
  RandomSource random_;
  std::mutex mutex_;
  bool started_ = false;
  std::uint64_t last_ms_ = 0;
  std::uint16_t last_counter_ = 0;
};

// A fresh version 7 id from a process-wide generator, in canonical text form.
[[nodiscard]] std::string new_uuid7();

// Random bytes from the operating system (getrandom), falling back to std::random_device.
void fill_os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace vireo::volume_upload
