/*
 * Pins the retry pause that remote_retry_delay_ms derives from a key, a byte offset and an attempt
 * number. The pause is a base of attempt × 100 plus a jitter below a quarter of that base. The
 * jitter comes from siphash13 with keys 0, 0 over the key, a 0xff marker and both numbers as
 * little-endian words. The tests check the formula directly and against one CPython value, then
 * the jitter's bounds and spread, then the zero and saturating ends.
 */
#include "volume_upload/remote_retry_delay.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "volume_upload/siphash.h"

namespace vireo::volume_upload {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RemoteRetryDelayTest, MatchesTheInterpreterHashOfTheStream) {
  // CPython (PYTHONHASHSEED=0) hash of the stream for this URL, offset 4194304 and attempt 1:
  // b"https://store.example/object?sig=1" + b"\xff" + struct.pack("<QQ", 4194304, 1).
  constexpr std::uint64_t kStreamHash = 0xe5f394d5c8804956ULL;
  // For attempt 1 the base is 100 and the modulus is 100 / 4 + 1 = 26, so the delay lies in
  // 100..125.
  EXPECT_EQ(remote_retry_delay_ms("https://store.example/object?sig=1", 4'194'304, 1), 100 + kStreamHash % 26);
}

TEST(RemoteRetryDelayTest, HashesKeyMarkerOffsetAndAttempt) {
  struct Case {
    std::string_view key;
    std::uint64_t offset;
    std::uint64_t attempt;
  };
  // Cases cover an empty key, a non-ASCII key, the largest offset and attempt 1000, where the base
  // is 100,000 and the jitter modulus is 25,001.
  const Case cases[] = {{"", 0, 1},          {"https://s/o?sig=x", 0, 2}, {"u", kMax, 1},
                        {"ключ/объект", 7, 2}, {"u", 0, 7},                {"u", 123, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " offset=" + std::to_string(c.offset) + " attempt=" + std::to_string(c.attempt));
    std::string stream(c.key);
    stream.push_back('\xff');
    for (std::uint64_t v : {c.offset, c.attempt}) {
      // Each number goes in low byte first: offset 7 adds 07 and then seven zero bytes.
      for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>(v >> (8 * i)));
    }
    const std::uint64_t base = c.attempt * 100;
    EXPECT_EQ(remote_retry_delay_ms(c.key, c.offset, c.attempt), base + siphash13(0, 0, stream) % (base / 4 + 1));
  }
}

TEST(RemoteRetryDelayTest, StaysInItsWindowAndSpreadsOut) {
  const std::pair<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> windows[] = {{1, {100, 125}},
                                                                                        {2, {200, 250}}};
  // Attempt 1 has 26 possible delays, so more than 12 distinct values must appear over 400 offsets
  // spaced 4 MiB apart; asking twice must give the same delay each time.
  for (auto [attempt, window] : windows) {
    SCOPED_TRACE(attempt);
    std::set<std::uint64_t> seen;
    for (std::uint64_t offset = 0; offset < 400; ++offset) {
      std::uint64_t delay = remote_retry_delay_ms("https://store/object", offset * 4'194'304, attempt);
      ASSERT_GE(delay, window.first);
      ASSERT_LE(delay, window.second);
      ASSERT_EQ(delay, remote_retry_delay_ms("https://store/object", offset * 4'194'304, attempt));
      seen.insert(delay);
    }
    // Readers of different ranges should not all wake at the same moment.
    EXPECT_GT(seen.size(), (window.second - window.first) / 2);
  }
}

TEST(RemoteRetryDelayTest, ZeroAttemptHasNoPauseAndHugeAttemptsSaturate) {
  EXPECT_EQ(remote_retry_delay_ms("u", 0, 0), 0u);
  // kMax / 100 + 1 is the smallest attempt whose base of attempt × 100 overflows 64 bits, and the
  // result clamps to kMax instead of wrapping.
  EXPECT_EQ(remote_retry_delay_ms("u", 0, kMax), kMax);
  EXPECT_EQ(remote_retry_delay_ms("u", 0, kMax / 100 + 1), kMax);
}

}  // namespace
}  // namespace vireo::volume_upload
