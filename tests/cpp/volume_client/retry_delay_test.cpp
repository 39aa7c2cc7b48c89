/*
 * Checks the jittered and RPC retry delays against values the test computes itself. The jittered
 * delay is rebuilt from a separate FNV-1a hash of the key followed by the attempt. It must stay
 * between base and base plus a quarter, repeat for equal inputs, be zero for a zero base and
 * saturate instead of wrapping. The RPC delay is checked against a doubling table.
 */
#include "volume_client/retry_delay.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vireo::volume_client {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// FNV-1a 64 written out independently, checked against the published test vectors below.
std::uint64_t reference_fnv1a(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Appends the attempt as eight bytes, lowest byte first, so attempt 1 adds 0x01 and then seven
// zero bytes; the formula test passes only if the delay function hashes this same layout.
std::string with_attempt(std::string key, std::uint64_t attempt) {
  for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>((attempt >> (8 * i)) & 0xFF));
  return key;
}

TEST(JitteredRetryDelayTest, ReferenceHashMatchesPublishedVectors) {
  EXPECT_EQ(reference_fnv1a(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(reference_fnv1a("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(reference_fnv1a("foobar"), 0x85944171f73967e8ULL);
}

TEST(JitteredRetryDelayTest, FollowsTheFormula) {
  struct Case {
    std::uint64_t base;
    std::string_view key;
    std::uint64_t attempt;
  };
  const Case cases[] = {
      {250, "https://store/object?sig=1", 1}, {500, "https://store/object?sig=1", 2},
      {1000, "", 0},                          {7, "k", 3},
      {3, "k", kMax},                         {1'000'000, "long key with spaces", 12345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " base=" + std::to_string(c.base));
    std::uint64_t hash = reference_fnv1a(with_attempt(std::string(c.key), c.attempt));
    // Worked: base 250 gives a modulus of 250/4+1 = 63, so jitter is 0..62 and the delay 250..312.
    // Base 3 gives a modulus of 1, so the delay is exactly 3.
    std::uint64_t expected = c.base + hash % (c.base / 4 + 1);
    std::uint64_t got = jittered_retry_delay_ms(c.base, c.key, c.attempt);
    EXPECT_EQ(got, expected);
    EXPECT_GE(got, c.base);
    EXPECT_LE(got, c.base + c.base / 4);
    EXPECT_EQ(got, jittered_retry_delay_ms(c.base, c.key, c.attempt)) << "deterministic";
  }
}

TEST(JitteredRetryDelayTest, ZeroBaseIsZero) {
  for (std::uint64_t attempt : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, kMax}) {
    EXPECT_EQ(jittered_retry_delay_ms(0, "any key", attempt), 0u);
  }
}

TEST(JitteredRetryDelayTest, SaturatesInsteadOfWrapping) {
  // base / 4 + 1 leaves plenty of room for a non-zero jitter with these keys.
  for (std::string_view key : {"a", "b", "c", "url"}) {
    SCOPED_TRACE(key);
    std::uint64_t hash = reference_fnv1a(with_attempt(std::string(key), 1));
    // A key whose hash gives zero jitter is skipped, since kMax plus zero tests no saturation; any
    // non-zero jitter would carry past the maximum unless clamped.
    if (hash % (kMax / 4 + 1) == 0) continue;
    EXPECT_EQ(jittered_retry_delay_ms(kMax, key, 1), kMax);
  }
}

TEST(RpcRetryDelayTest, DoublesFromOneSecondUpToThirtySeconds) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 16000}, {6, 30000}, {7, 30000}, {100, 30000}};
  for (auto [attempt, ms] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(rpc_retry_delay_ms(attempt), ms);
  }
}

}  // namespace
}  // namespace vireo::volume_client
