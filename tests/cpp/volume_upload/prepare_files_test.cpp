// prepare_files over real files: streamed hashes at the 4 MiB piece boundaries checked against the
// Python `blake3` package, empty files, metadata taken from the files, the commit id of the set,
// and read or identity failures ending the whole call.
#include "volume_upload/prepare_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "../common/temp_directory.h"
#include "common/fault_injecting_file_system.h"
#include "python_oracle.h"
#include "volume_upload/file_tree_commit_id.h"

namespace vireo::volume_upload {
namespace {

using common::FaultInjectingFileSystem;
using common::FaultSchedule;
using common::FileOperation;
using common::testing::TempDirectory;
using volume_client::ConnectCode;
using volume_client::VolumeClientError;

// 4 * 1024 * 1024 bytes, the piece size whose boundaries the sizes below straddle.
constexpr std::uint64_t kMiB4 = 4'194'304;

// Deterministic filler built from one linear congruential step per byte. It keeps the top byte
// because the low bits of such a generator repeat quickly. The seed is spread by a multiply, so
// nearby seeds give unrelated files.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Opens with trunc so a rewrite never leaves old trailing bytes behind.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(PrepareFilesTest, LocalAndInMemoryContentHashAcrossPieceBoundariesLikeTheBlake3Package) {
  TempDirectory dir;
  // Two pieces and more are hashed as parallel subtrees, in waves of a few pieces per thread.
  const std::uint64_t sizes[] = {1, kMiB4 - 1, kMiB4, kMiB4 + 1, 2 * kMiB4, 2 * kMiB4 + 3, 9 * kMiB4 + 5, 12 * kMiB4};
  std::vector<UploadFile> files;
  std::string script = "import blake3\n";
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string path = dir / ("f" + std::to_string(i));
    const std::string data = pattern(sizes[i], static_cast<unsigned>(i));
    write_file(path, data);
    // Every size is added twice, once from disk and once from memory. files therefore holds two
    // entries per size, and the oracle's line i / 2 is the expected hash for both.
    files.push_back({UploadContent::from_local_path(path), std::nullopt, "disk/" + std::to_string(i)});
    files.push_back({UploadContent::from_bytes(SharedBytes::copy_of(data)), std::nullopt, "mem/" + std::to_string(i)});
    // The script hashes each file on disk in one call, independent of the piecewise hashing under
    // test.
    script += "print(blake3.blake3(open('" + path + "', 'rb').read()).hexdigest())\n";
  }
  auto oracle = testing_support::run_python(script);
  ASSERT_EQ(oracle.exit_code, 0);
  auto expected = testing_support::lines_of(oracle.output);
  ASSERT_EQ(expected.size(), std::size(sizes));

  // No ref name is given here, and the checks below show that it becomes "main".
  auto prepared = prepare_files(files, std::nullopt, common::CancellationToken());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_EQ(prepared->files.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].path);
    const UploadedFile& file = prepared->files[i];
    EXPECT_EQ(file.path, files[i].path);  // the caller's order
    ASSERT_TRUE(file.content.has_chunked());
    EXPECT_EQ(file.content.chunked().hash(), expected[i / 2]);
    EXPECT_EQ(file.content.chunked().size(), sizes[i / 2]);
    // Preparation reports only the whole-file hash and size; chunk lists and object refs stay
    // empty.
    EXPECT_EQ(file.content.chunked().chunks_size(), 0);
    EXPECT_TRUE(file.object_refs.empty());
  }
  EXPECT_EQ(prepared->ref_name, "main");
  // The commit id must be the one file_tree_commit_id derives from the ref name and the prepared
  // files, so the two stay in step.
  EXPECT_EQ(prepared->commit_id, *file_tree_commit_id("main", prepared->files));
}

TEST(PrepareFilesTest, EmptyFilesGetTheEmptyReferenceAndMetadataComesFromTheFileUnlessGiven) {
  TempDirectory dir;
  write_file(dir / "empty", "");
  write_file(dir / "script.sh", "#!/bin/sh\n");
  auto fs = common::posix_file_system();
  // Mode and modification time are set explicitly so the metadata read back from the file can be
  // checked down to the nanosecond.
  ASSERT_TRUE(fs->set_permissions(dir / "script.sh", 0755));
  ASSERT_TRUE(fs->set_modification_time(dir / "script.sh", {1'650'000'000, 250'000'000}));
  v2::FileMetadata own;
  own.set_mode(0600);
  own.set_uid(1000);
  std::vector<UploadFile> files = {
      {UploadContent::from_local_path(dir / "empty"), std::nullopt, "a/empty"},
      {UploadContent::from_bytes(SharedBytes()), std::nullopt, "a/none"},
      {UploadContent::from_local_path(dir / "script.sh"), std::nullopt, "bin/run"},
      {UploadContent::from_local_path(dir / "script.sh"), own, "bin/own"},
  };
  auto prepared = prepare_files(files, "release", common::CancellationToken());
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  // A zero-length file and empty in-memory bytes both get the empty content form rather than a
  // chunked hash.
  EXPECT_TRUE(prepared->files[0].content.has_empty());
  EXPECT_TRUE(prepared->files[1].content.has_empty());
  EXPECT_TRUE(prepared->files[0].metadata.has_value());   // a local file has metadata
  EXPECT_FALSE(prepared->files[1].metadata.has_value());  // in-memory content has none
  ASSERT_TRUE(prepared->files[2].metadata);
  EXPECT_EQ(prepared->files[2].metadata->mode(), 0755u);
  EXPECT_EQ(prepared->files[2].metadata->updated_at().seconds(), 1'650'000'000);
  EXPECT_EQ(prepared->files[2].metadata->updated_at().nanos(), 250'000'000);
  ASSERT_TRUE(prepared->files[3].metadata);
  EXPECT_EQ(prepared->files[3].metadata->mode(), 0600u);
  EXPECT_EQ(prepared->files[3].metadata->uid(), 1000u);
  // Given metadata replaces the file's own metadata entirely. The script's modification time is
  // not merged in, so updated_at stays unset.
  EXPECT_FALSE(prepared->files[3].metadata->has_updated_at());
  EXPECT_EQ(prepared->ref_name, "release");
  EXPECT_EQ(prepared->commit_id, *file_tree_commit_id("release", prepared->files));
  // The ref name feeds into the commit id, so the same files under "main" give a different id.
  EXPECT_NE(prepared->commit_id, *file_tree_commit_id("main", prepared->files));
}

TEST(PrepareFilesTest, TheFirstReadOrIdentityFailureEndsTheCall) {
  TempDirectory dir;
  const std::string big = dir / "big";
  write_file(big, pattern(3 * kMiB4, 1));
  write_file(dir / "small", "s");
  // Only the big file's content uses this wrapped file system; the other cases read through the
  // plain one.
  auto fs = std::make_shared<FaultInjectingFileSystem>(common::posix_file_system());
  fs->fail(FileOperation::read, big, EIO, FaultSchedule::after(1));  // the second piece fails

  struct Case {
    std::string name;
    std::vector<UploadFile> files;
    VolumeClientError error;
  };
  // In the missing-file case the first file is readable, yet the whole call still fails. The path
  // cases fail on identity checks with invalid_argument, and "a/b" listed before "a" is still
  // caught.
  const std::vector<Case> cases = {
      {"missing file",
       {{UploadContent::from_local_path(dir / "small"), std::nullopt, "a"},
        {UploadContent::from_local_path(dir / "gone"), std::nullopt, "b"}},
       VolumeClientError::transport("No such file or directory")},
      {"read failure mid-file",
       {{UploadContent::from_local_path(big, fs), std::nullopt, "big"}},
       VolumeClientError::transport("local file read task failed: read " + big + ": Input/output error")},
      {"duplicate path",
       {{UploadContent::from_bytes(SharedBytes::copy_of("1")), std::nullopt, "x"},
        {UploadContent::from_bytes(SharedBytes::copy_of("2")), std::nullopt, "x"}},
       VolumeClientError::connect(ConnectCode::invalid_argument, "duplicate file path x")},
      {"file inside a file",
       {{UploadContent::from_bytes(SharedBytes::copy_of("1")), std::nullopt, "a/b"},
        {UploadContent::from_bytes(SharedBytes::copy_of("2")), std::nullopt, "a"}},
       VolumeClientError::connect(ConnectCode::invalid_argument, "file path a/b contains another file")},
      {"invalid path",
       {{UploadContent::from_bytes(SharedBytes::copy_of("1")), std::nullopt, "./a"}},
       VolumeClientError::connect(ConnectCode::invalid_argument, "invalid file path \"./a\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = prepare_files(c.files, std::nullopt, common::CancellationToken());
    ASSERT_FALSE(prepared);
    // The error must match in kind, code and text exactly, including the path and the system error
    // text.
    EXPECT_EQ(prepared.error(), c.error);
  }
}

TEST(PrepareFilesTest, AFileTruncatedWhileBeingHashedFailsNamingIt) {
  struct Case {
    std::uint64_t size, truncated_to;
    const char* message_tail;
  };
  // Only the last read is cut short each time, so the failing read is known: 4 MiB reads in turn
  // below 8 MiB, 512 KiB reads side by side from there on.
  const Case cases[] = {
      {kMiB4 + kMiB4 / 2, kMiB4 + 10, " shrank while being read: 10 of 2097152 bytes at offset 4194304, but it had 6291456 bytes when opened"},
      {3 * kMiB4, 3 * kMiB4 - 100, " shrank while being read: 524188 of 524288 bytes at offset 12058624, but it had 12582912 bytes when opened"},
  };
  // For 6 MiB cut to 4 MiB + 10, the second read starts at 4194304, wants the remaining 2097152
  // bytes and gets 10. For 12 MiB cut by 100, the last 512 KiB read starts at 12582912 - 524288 =
  // 12058624 and gets 524188.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDirectory dir;
    const std::string path = dir / "big";
    write_file(path, pattern(c.size, 2));
    // The source is opened before truncation, so the size it records is the original one that the
    // message quotes.
    auto source = UploadContent::from_local_path(path).local_path_blocking();
    ASSERT_TRUE(source);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.truncated_to)), 0);
    // hash_source is called directly on the opened source, outside prepare_files.
    auto hash = hash_source(*source, common::CancellationToken());
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message(), "local file " + path + c.message_tail);
  }
}

TEST(PrepareFilesTest, ACancelledTokenStopsPreparation) {
  common::CancellationToken cancel;
  // The token is cancelled before the call, so preparation fails with the cancellation error even
  // for small in-memory content.
  cancel.cancel();
  std::vector<UploadFile> files = {{UploadContent::from_bytes(SharedBytes::copy_of(pattern(100, 3))), std::nullopt, "a"}};
  auto prepared = prepare_files(files, std::nullopt, cancel);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), volume_client::cancelled_error());
  // Nothing to identify is still a file set with an id.
  auto none = prepare_files({}, std::nullopt, common::CancellationToken());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->files.empty());
  // An empty set still gets the id of the empty tree under the default "main".
  EXPECT_EQ(none->commit_id, *file_tree_commit_id("main", {}));
}

}  // namespace
}  // namespace vireo::volume_upload
