/*
 * Checks the pure upload-routing arithmetic: whether a file joins a shared pack, gets its own pack
 * or is cut into chunks, how the pack and chunk limits are clamped, how file and chunk concurrency
 * are split among large files, how big the chunk windows are, and which byte range each chunk
 * covers. The shared-pack boundary is also checked against a pack really sealed by
 * `DataPackBuilder`, so the header overhead used for routing stays in step with the pack format.
 */
#include "volume_upload/upload_routing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "volume_upload/data_pack.h"

namespace vireo::volume_upload {
namespace {

using volume_client::UploadConfig;

// Binary mebibyte, so 4 * kMiB is 4'194'304 bytes and the boundaries below land exactly on powers
// of two.
constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(UploadRoutingTest, SmallFilesShareOnlyWhenTheyFitAnEmptyPackWithItsHeader) {
  // One member of L bytes in an empty pack takes L + 98 bytes when L needs a 5-byte length.
  const std::uint64_t largest_shared = 4 * kMiB - 98;
  struct Case {
    std::uint64_t size;
    std::uint64_t max_pack_bytes;
    bool shared;
    FileRoute route;
  };
  // Being shared and the route are separate answers: a file that shares a pack still reports
  // own_pack, and only size 0 reports empty. Just above the shared boundary and up to exactly
  // max_pack_bytes a file still gets a pack; one byte more sends it to chunked. A zero pack limit
  // sends even a 1-byte file to chunked, while a 60-byte limit gives it a pack but is too small
  // for it to share one.
  const Case cases[] = {
      {0, 4 * kMiB, false, FileRoute::empty},
      {10, 4 * kMiB, true, FileRoute::own_pack},
      {largest_shared, 4 * kMiB, true, FileRoute::own_pack},
      {largest_shared + 1, 4 * kMiB, false, FileRoute::own_pack},
      {4 * kMiB, 4 * kMiB, false, FileRoute::own_pack},
      {4 * kMiB + 1, 4 * kMiB, false, FileRoute::chunked},
      {1, 0, false, FileRoute::chunked},
      {1, 60, false, FileRoute::own_pack},
      {1, 91, true, FileRoute::own_pack},  // 32 + 1 + 54 + 1 + 1 + 1 + 1 = 91
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.max_pack_bytes));
    EXPECT_EQ(routes_to_shared_pack(c.size, c.max_pack_bytes), c.shared);
    EXPECT_EQ(file_route(c.size, c.max_pack_bytes), c.route);
  }
  // The boundary agrees with the pack that would really be sealed.
  DataPackBuilder builder;
  // A member of exactly largest_shared bytes must seal to exactly the 4 MiB limit; a mismatch
  // means the routing overhead of 98 and the pack layout have drifted apart.
  ASSERT_TRUE(builder.append(blake3("x"), std::string(largest_shared, 'x')));
  EXPECT_EQ(std::move(builder).seal().data()->size(), 4 * kMiB);
}

TEST(UploadRoutingTest, LimitsAreClampedToOneByteAndTheObjectMaximum) {
  // Zero is raised to 1 and anything above 64 MiB is lowered to 64 MiB, so neither limit is ever
  // zero or larger than one object.
  EXPECT_EQ(pack_limit(0), 1u);
  EXPECT_EQ(pack_limit(5), 5u);
  EXPECT_EQ(pack_limit(64 * kMiB + 1), 64 * kMiB);
  EXPECT_EQ(chunk_length(0), 1u);
  EXPECT_EQ(chunk_length(4 * kMiB), 4 * kMiB);
  EXPECT_EQ(chunk_length(std::numeric_limits<std::uint64_t>::max()), 64 * kMiB);
}

TEST(UploadRoutingTest, TransferSlotsAreSharedOutAmongLargeFiles) {
  struct Case {
    std::uint64_t file_concurrency;
    std::uint64_t chunk_concurrency;
    std::uint64_t large_files;
    TransferSlots expected;
  };
  // Expected triples follow from the cases: the first is the file count capped by file_concurrency
  // and by chunk_concurrency, at least 1; the second is chunk_concurrency divided by that, e.g. 64
  // / 3 = 21; the third is chunk_concurrency raised to at least 1. With no large files, or zero
  // concurrency, everything falls back to a single slot.
  const Case cases[] = {
      {4, 64, 3, {3, 21, 64}},
      {2, 64, 3, {2, 32, 64}},
      {4, 64, 0, {1, 64, 64}},
      {4, 64, 100, {4, 16, 64}},
      {4, 3, 10, {3, 1, 3}},
      {0, 0, 5, {1, 1, 1}},
      {4, 0, 5, {1, 1, 1}},
      {0, 64, 5, {1, 64, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_concurrency) + "/" + std::to_string(c.chunk_concurrency) + "/" +
                 std::to_string(c.large_files));
    UploadConfig config;
    config.file_concurrency = c.file_concurrency;
    config.chunk_concurrency = c.chunk_concurrency;
    EXPECT_EQ(share_transfer_slots(config, c.large_files), c.expected);
  }
}

TEST(UploadRoutingTest, ChunkWindowsHoldHalfTheConcurrencyAndTwoAreInFlight) {
  // The first value is half the concurrency rounded down but at least 1 (21 gives 10); the second
  // is 2, or 1 when the concurrency is below 2.
  const std::pair<std::uint64_t, ChunkWindows> cases[] = {
      {0, {1, 1}}, {1, {1, 1}}, {2, {1, 2}}, {3, {1, 2}}, {21, {10, 2}}, {64, {32, 2}},
  };
  for (auto [concurrency, expected] : cases) {
    SCOPED_TRACE(concurrency);
    EXPECT_EQ(chunk_windows(concurrency), expected);
  }
}

TEST(UploadRoutingTest, ChunksCoverTheFileInOrderWithAShorterLast) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunk_size;
    std::vector<ByteRange> ranges;
  };
  // A 128 MiB chunk size is clamped to 64 MiB, so a 100 MiB file splits 64 + 36; only the last
  // range is shorter.
  const Case cases[] = {
      {0, 4 * kMiB, {}},
      {4 * kMiB + 1, 4 * kMiB, {{0, 4 * kMiB}, {4 * kMiB, 1}}},
      {8 * kMiB, 4 * kMiB, {{0, 4 * kMiB}, {4 * kMiB, 4 * kMiB}}},
      {3, 0, {{0, 1}, {1, 1}, {2, 1}}},  // chunk size 0 cuts 1-byte chunks
      {5, 2, {{0, 2}, {2, 2}, {4, 1}}},
      {100 * kMiB, 128 * kMiB, {{0, 64 * kMiB}, {64 * kMiB, 36 * kMiB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " by " + std::to_string(c.chunk_size));
    ASSERT_EQ(chunk_count(c.size, c.chunk_size), c.ranges.size());
    for (std::uint64_t i = 0; i < c.ranges.size(); ++i) EXPECT_EQ(chunk_range(i, c.size, c.chunk_size), c.ranges[i]);
  }
  // The count must not wrap at the top of the range: the largest size cut into 1-byte chunks gives
  // the largest count.
  EXPECT_EQ(chunk_count(std::numeric_limits<std::uint64_t>::max(), 1), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace vireo::volume_upload
