// The local-disk rules of downloads: safe relative paths, timestamp arithmetic and applying a
// FileInfo's mode and modification time to a real file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "../common/temp_directory.h"
#include "local_sync/file_metadata.h"
#include "local_sync/safe_relative_path.h"

namespace vireo::local_sync {
namespace {

using common::FileTime;
using volume_client::VolumeClientError;

TEST(SafeRelativePathTest, NormalNamesStayAndEscapesFail) {
  struct Case {
    std::string_view volume_path;
    std::optional<std::string_view> relative;  // absent: escapes
  };
  // Empty, . and ./ all map to the empty path, and a backslash is an ordinary character. Any ..
  // segment fails, even a/../b, which would stay inside, and so do leading slashes.
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a/./b", "a/b"},
      {"a//b/", "a/b"},
      {"", ""},
      {".", ""},
      {"./", ""},
      {"...", "..."},
      {".hidden/x", ".hidden/x"},
      {"a\\b", "a\\b"},
      {"../x", std::nullopt},
      {"/etc/x", std::nullopt},
      {"//etc/x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
      {"a/b/../../../x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume_path);
    auto relative = safe_relative_path(c.volume_path);
    if (c.relative) {
      ASSERT_TRUE(relative.has_value()) << relative.error().to_string();
      EXPECT_EQ(*relative, *c.relative);
    } else {
      ASSERT_FALSE(relative.has_value());
      // The error names the volume path exactly as given.
      EXPECT_EQ(relative.error(), VolumeClientError::transport("volume path escapes download directory: " +
                                                               std::string(c.volume_path)));
    }
  }
}

TEST(FileTimeFromTimestampTest, ArithmeticAroundTheEpochAndTheLimits) {
  // The extremes of int64 seconds show where conversion stops being possible.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::optional<FileTime> time;
    std::string_view error;
  };
  // Nanos must lie in 0..999999999 whatever the sign of seconds, and a time before the epoch keeps
  // negative seconds with positive nanos. The smallest second is accepted with 1 nano but reported
  // as underflowing with 0.
  const Case cases[] = {
      {0, 0, FileTime{0, 0}, ""},
      {-1, 500'000'000, FileTime{-1, 500'000'000}, ""},  // half a second before the epoch
      {-1, 0, FileTime{-1, 0}, ""},
      {1'700'000'000, 999'999'999, FileTime{1'700'000'000, 999'999'999}, ""},
      {kMax, 999'999'999, FileTime{kMax, 999'999'999}, ""},
      {kMin, 1, FileTime{kMin, 1}, ""},
      {kMin, 0, std::nullopt, "timestamp underflows SystemTime"},
      {5, 1'000'000'000, std::nullopt, "invalid timestamp nanos: 1000000000"},
      {5, -1, std::nullopt, "invalid timestamp nanos: -1"},
      {-5, std::numeric_limits<std::int32_t>::min(), std::nullopt, "invalid timestamp nanos: -2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "s " + std::to_string(c.nanos) + "ns");
    auto time = file_time_from_timestamp(c.seconds, c.nanos);
    if (c.time) {
      ASSERT_TRUE(time.has_value()) << time.error().to_string();
      EXPECT_EQ(*time, *c.time);
    } else {
      ASSERT_FALSE(time.has_value());
      EXPECT_EQ(time.error(), VolumeClientError::transport(std::string(c.error)));
    }
  }
}

class ApplyMetadataTest : public ::testing::Test {
 protected:
  // Each file starts with known content and mode 0640, so any change applied later is visible.
  std::string make_file(const std::string& name) {
    std::string path = dir_ / name;
    std::ofstream(path) << "content";
    ::chmod(path.c_str(), 0640);
    return path;
  }
  common::FileStatus status(const std::string& path) { return *fs_->status(path); }

  common::testing::TempDirectory dir_;
  // The real file system, with no faults injected.
  std::shared_ptr<const common::FileSystem> fs_ = common::posix_file_system();
};

TEST_F(ApplyMetadataTest, ModeIsMaskedAndTimeIsSetExactly) {
  const std::string path = make_file("a.txt");
  v2::FileInfo info;
  // The file-type bits above 07777 must be dropped, leaving 0644.
  info.set_mode(0100644);
  info.mutable_updated_at()->set_seconds(-1);
  info.mutable_updated_at()->set_nanos(500'000'000);
  // A uid is set only to check that it is ignored.
  info.set_uid(12345);
  ASSERT_TRUE(apply_file_info_metadata(*fs_, path, &info).has_value());
  EXPECT_EQ(status(path).permissions(), 0644u);
  EXPECT_EQ(status(path).modified, (FileTime{-1, 500'000'000}));
  EXPECT_NE(status(path).uid, 12345u) << "uid is never applied";

  // 02751 comes through whole, so the setgid bit survives the masking along with the rwx bits.
  info.set_mode(02751);
  info.mutable_updated_at()->set_seconds(1'600'000'000);
  info.mutable_updated_at()->set_nanos(123'456'789);
  ASSERT_TRUE(apply_file_info_metadata(*fs_, path, &info).has_value());
  EXPECT_EQ(status(path).permissions(), 02751u);
  EXPECT_EQ(status(path).modified, (FileTime{1'600'000'000, 123'456'789}));
}

TEST_F(ApplyMetadataTest, AbsentPiecesChangeNothing) {
  const std::string path = make_file("a.txt");
  const auto before = status(path);
  // A null FileInfo and an empty one both leave the mode and the time as they were.
  ASSERT_TRUE(apply_file_info_metadata(*fs_, path, nullptr).has_value());
  v2::FileInfo empty;
  ASSERT_TRUE(apply_file_info_metadata(*fs_, path, &empty).has_value());
  EXPECT_EQ(status(path).permissions(), before.permissions());
  EXPECT_EQ(status(path).modified, before.modified);
}

TEST_F(ApplyMetadataTest, ModeGoesFirstSoAnUnreadableModeFailsTheTimeUnlessPermissionsAreBypassed) {
  const std::string path = make_file("secret");
  v2::FileInfo info;
  // The mode is applied before the time. With 0200 the time step then fails with EACCES for a
  // non-root user, and the mode stays applied either way.
  info.set_mode(0200);
  info.mutable_updated_at()->set_seconds(1000);
  auto applied = apply_file_info_metadata(*fs_, path, &info);
  EXPECT_EQ(status(path).permissions(), 0200u);
  if (::geteuid() == 0) {
    ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    EXPECT_EQ(status(path).modified, (FileTime{1000, 0}));
  } else {
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), VolumeClientError::transport("Permission denied (os error 13)"));
  }
}

TEST_F(ApplyMetadataTest, FailuresAreTransportErrors) {
  v2::FileInfo info;
  info.set_mode(0644);
  // A missing file fails on the mode step, with the errno's text and number.
  auto missing = apply_file_info_metadata(*fs_, dir_ / "missing", &info);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), VolumeClientError::transport("No such file or directory (os error 2)"));

  const std::string path = make_file("a.txt");
  v2::FileInfo bad_time;
  bad_time.set_mode(0600);
  // Nanos of -1 are rejected only after the mode was set.
  bad_time.mutable_updated_at()->set_nanos(-1);
  auto invalid = apply_file_info_metadata(*fs_, path, &bad_time);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), VolumeClientError::transport("invalid timestamp nanos: -1"));
  EXPECT_EQ(status(path).permissions(), 0600u) << "the mode was applied before the time failed";
}

}  // namespace
}  // namespace vireo::local_sync
