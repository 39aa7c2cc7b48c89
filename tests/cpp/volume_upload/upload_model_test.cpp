/*
 * Checks how an uploaded reference converts to its wire form, and the 64 MiB size limit on single
 * objects and on the configured chunk and pack sizes. An oversized object comes back as a
 * transport error. An oversized configuration comes back as an invalid_argument connect error
 * whose message names the offending setting and its value.
 */
#include "volume_upload/upload_model.h"

#include <gtest/gtest.h>

#include "volume_upload/object_limits.h"

namespace vireo::volume_upload {
namespace {

using volume_client::ConnectCode;
using volume_client::UploadConfig;
using volume_client::VolumeClientError;

TEST(UploadedRefTest, ConvertsToTheWireReferenceWithTheKindFromTheFlag) {
  const std::string hash(64, 'c');
  for (bool is_pack : {true, false}) {
    SCOPED_TRACE(is_pack);
    // A size above 2^32 shows that content_size carries the full 64-bit value.
    UploadedRef ref{"cc/" + hash, hash, 123'456'789'012ULL, is_pack};
    v2::UploadedObjectReference wire = to_uploaded_object_reference(ref);
    EXPECT_EQ(wire.object_key(), ref.object_key);
    EXPECT_EQ(wire.hash(), hash);
    EXPECT_EQ(wire.content_size(), 123'456'789'012ULL);
    EXPECT_EQ(wire.kind(), is_pack ? v2::OBJECT_KIND_PACK : v2::OBJECT_KIND_CHUNK);
    // The numeric values are pinned as well, chunk 1 and pack 2, not only the enum names.
    EXPECT_EQ(static_cast<int>(wire.kind()), is_pack ? 2 : 1);
  }
}

TEST(ObjectLimitsTest, ObjectsUpToSixtyFourMebibytesPass) {
  EXPECT_TRUE(check_object_size(0));
  // 67,108,864 bytes is exactly 64 MiB, the largest size that passes; one byte more is refused,
  // and the message gives both numbers.
  EXPECT_TRUE(check_object_size(67'108'864));
  auto refused = check_object_size(67'108'865);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            VolumeClientError::transport("content object of 67108865 bytes exceeds the 67108864 byte maximum object size"));
}

TEST(ObjectLimitsTest, ConfigurationBeyondTheObjectLimitIsInvalidArgumentNamingTheKey) {
  struct Case {
    std::uint64_t chunk_size;
    std::uint64_t max_pack_bytes;
    const char* expected;  // nullptr: accepted
  };
  const Case cases[] = {
      {4'194'304, 4'194'304, nullptr},
      {67'108'864, 67'108'864, nullptr},
      {0, 0, nullptr},  // small values are clamped later, not refused
      {67'108'865, 4'194'304, "upload chunk_size of 67108865 bytes exceeds the 67108864 byte maximum object size"},
      {4'194'304, 67'108'865, "upload max_pack_bytes of 67108865 bytes exceeds the 67108864 byte maximum object size"},
      // Both too large: the chunk size is named first.
      {~0ULL, ~0ULL, "upload chunk_size of 18446744073709551615 bytes exceeds the 67108864 byte maximum object size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunk_size) + "/" + std::to_string(c.max_pack_bytes));
    // Only the two size fields are set; every other setting keeps UploadConfig's default.
    UploadConfig config;
    config.chunk_size = c.chunk_size;
    config.max_pack_bytes = c.max_pack_bytes;
    auto checked = check_upload_object_limits(config);
    if (c.expected == nullptr) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      // The same text a passing case would skip is compared in full, so the key name, the value
      // printed in decimal and the limit are all checked.
      EXPECT_EQ(checked.error(), VolumeClientError::connect(ConnectCode::invalid_argument, c.expected));
    }
  }
}

}  // namespace
}  // namespace vireo::volume_upload
