#include "volume_upload/uuid7.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vireo::volume_upload {
namespace {

// A generator over a settable clock and a random source that yields a fixed byte pattern.
struct Fixture {
  std::uint64_t now = 0;
  std::uint8_t fill = 0;
  Uuid7Generator generator{[this] { return now; },
                           [this](std::span<std::uint8_t> out) {
                             for (auto& b : out) b = fill;
                           }};
};

std::uint16_t counter_of(const Uuid& id) { return static_cast<std::uint16_t>((id.bytes[6] & 0x0f) << 8 | id.bytes[7]); }

TEST(Uuid7Test, LayoutAndTextOfAKnownId) {
  Fixture f;
  f.now = 0x0123456789abULL;
  f.fill = 0xff;
  Uuid id = f.generator.next();
  // Timestamp 0123456789ab; version 7 and an 11-bit counter seed 7ff; variant 10 and random bits.
  EXPECT_EQ(id.to_string(), "01234567-89ab-77ff-bfff-ffffffffffff");
  EXPECT_EQ(id.unix_ms(), 0x0123456789abULL);

  f.now = 0x0123456789acULL;
  f.fill = 0x00;
  EXPECT_EQ(f.generator.next().to_string(), "01234567-89ac-7000-8000-000000000000");
}

TEST(Uuid7Test, VersionVariantAndTimestampBits) {
  for (std::uint64_t ms : {0ULL, 1ULL, 1'700'000'000'000ULL, (1ULL << 48) - 1}) {
    for (std::uint8_t fill : {0x00, 0x5a, 0xa5, 0xff}) {
      SCOPED_TRACE(std::to_string(ms) + "/" + std::to_string(fill));
      Fixture g;
      g.now = ms;
      g.fill = fill;
      Uuid id = g.generator.next();
      EXPECT_EQ(id.bytes[6] >> 4, 7);
      EXPECT_EQ(id.bytes[8] >> 6, 0b10);
      EXPECT_EQ(id.unix_ms(), ms);
    }
  }
  // Beyond 48 bits the timestamp is held at its largest value instead of wrapping.
  Fixture late;
  late.now = 1ULL << 50;
  EXPECT_EQ(late.generator.next().unix_ms(), (1ULL << 48) - 1);
}

TEST(Uuid7Test, TextIsCanonicalLowerCaseHyphenated) {
  Uuid7Generator generator;
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    std::string text = generator.next().to_string();
    ASSERT_TRUE(std::regex_match(text, canonical)) << text;
  }
  EXPECT_TRUE(std::regex_match(new_uuid7(), canonical));
}

TEST(Uuid7Test, IdsIncreaseWithinAMillisecondAndWhenTheClockStepsBack) {
  Fixture f;
  f.now = 5'000;
  f.fill = 0x00;
  Uuid first = f.generator.next();
  Uuid second = f.generator.next();  // same millisecond: the counter moves on
  EXPECT_EQ(second.unix_ms(), 5'000u);
  EXPECT_EQ(counter_of(second), counter_of(first) + 1);
  EXPECT_LT(first, second);
  EXPECT_LT(first.to_string(), second.to_string());

  f.now = 4'000;  // the clock steps back: the timestamp field does not
  Uuid third = f.generator.next();
  EXPECT_EQ(third.unix_ms(), 5'000u);
  EXPECT_LT(second, third);

  f.now = 6'000;
  Uuid fourth = f.generator.next();
  EXPECT_EQ(fourth.unix_ms(), 6'000u);
  EXPECT_LT(third, fourth);
}

TEST(Uuid7Test, ACounterThatRunsOutMovesToTheNextMillisecond) {
  Fixture f;
  f.now = 10;
  f.fill = 0xff;  // fresh counters start at 0x7ff, leaving 2048 increments
  Uuid previous = f.generator.next();
  std::uint64_t rolled_at = 0;
  for (int i = 1; i <= 3000; ++i) {
    Uuid id = f.generator.next();
    ASSERT_LT(previous, id) << i;
    if (id.unix_ms() == 11 && rolled_at == 0) rolled_at = static_cast<std::uint64_t>(i);
    previous = id;
  }
  EXPECT_EQ(rolled_at, 0x1000u - 0x7ffu);  // 0x7ff .. 0xfff in ms 10, then ms 11
}

TEST(Uuid7Test, ConcurrentCallersGetDistinctIds) {
  Uuid7Generator generator;
  std::vector<std::vector<Uuid>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& ids : per_thread) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) ids.push_back(generator.next());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<Uuid> all;
  for (const auto& ids : per_thread) {
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 8000u);
}

}  // namespace
}  // namespace vireo::volume_upload
