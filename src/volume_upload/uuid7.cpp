/*
 * next draws ten random bytes and reads the clock outside the lock, picks the timestamp and
 * counter under the mutex from the last pair issued, then lays out the sixteen bytes after
 * releasing it. new_uuid7 shares one function-local static generator across the process, built on
 * the wall clock and fill_os_random.
 */
#include "volume_upload/uuid7.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

namespace vireo::volume_upload {
namespace {

// Clock values above this 48-bit maximum are clamped to it.
constexpr std::uint64_t kMaxTimestamp = (std::uint64_t{1} << 48) - 1;
// The largest 12-bit counter; reaching it forces the next id into the following millisecond.
constexpr std::uint16_t kMaxCounter = 0xfff;

std::uint64_t wall_clock_unix_ms() {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock before the epoch yields timestamp 0.
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups, 32 digits plus 4 hyphens
    // filling the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::uint64_t Uuid::unix_ms() const noexcept {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | bytes[i];
  return ms;
}

void fill_os_random(std::span<std::uint8_t> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop resumes at filled; EINTR is retried
    // and any other error stops it.
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < out.size()) {
    std::random_device device;
    // Each random_device call supplies only its low byte.
    for (; filled < out.size(); ++filled) out[filled] = static_cast<std::uint8_t>(device());
  }
}

Uuid7Generator::Uuid7Generator() : Uuid7Generator(wall_clock_unix_ms, fill_os_random) {}

Uuid7Generator::Uuid7Generator(Clock clock, RandomSource random) : clock_(std::move(clock)), random_(std::move(random)) {}

Uuid Uuid7Generator::next() {
  // Bytes 0-1 seed a fresh counter; bytes 2-9 become rand_b.
  std::array<std::uint8_t, 10> random{};
  random_(random);
  const std::uint64_t now = std::min(clock_(), kMaxTimestamp);
  // The 0x7ff mask keeps a fresh counter at most 2047, leaving at least 2048 increments before it
  // reaches 0xfff.
  const auto fresh_counter = static_cast<std::uint16_t>((random[0] << 8 | random[1]) & 0x7ff);

  std::uint64_t ms;
  std::uint16_t counter;
  {
    std::lock_guard lock(mutex_);
    // Same millisecond or a clock that stepped back falls through, keeping last_ms_ so ids keep
    // increasing.
    if (!started_ || now > last_ms_) {
      ms = now;
      counter = fresh_counter;
    } else if (last_counter_ < kMaxCounter) {
      ms = last_ms_;
      counter = static_cast<std::uint16_t>(last_counter_ + 1);
    } else {
      // The counter ran out within one millisecond: borrow the next one. At the very end of the
      // 48-bit range the timestamp cannot grow any further and stays put.
      ms = std::min(last_ms_ + 1, kMaxTimestamp);
      counter = fresh_counter;
    }
    started_ = true;
    last_ms_ = ms;
    last_counter_ = counter;
  }

  Uuid id;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  // 0x70 puts version 7 in the high nibble; the counter's top 4 bits fill the low nibble.
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  id.bytes[7] = static_cast<std::uint8_t>(counter & 0xff);
  // 0x80 with the 0x3f mask sets the top two bits to the variant 10.
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3f));
  // random[3] to random[9] fill bytes 9 to 15; random[0] and random[1] only feed the counter.
  for (int i = 9; i < 16; ++i) id.bytes[i] = random[i - 6];
  return id;
}

std::string new_uuid7() {
  // Function-local static initialisation is thread-safe, and next takes the mutex, so concurrent
  // callers share one increasing sequence.
  static Uuid7Generator generator;
  return generator.next().to_string();
}

}  // namespace vireo::volume_upload
