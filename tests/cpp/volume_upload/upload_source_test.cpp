// Upload sources over in-memory buffers and real files: exact ranges, the out-of-range texts, a
// file read through short and interrupted steps, read failures, and a file that shrinks after it
// was opened (an error, never other bytes).
#include "volume_upload/upload_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "../common/temp_directory.h"
#include "common/fault_injecting_file_system.h"
#include "volume_upload/upload_content.h"

namespace vireo::volume_upload {
namespace {

using common::FaultInjectingFileSystem;
using common::FaultSchedule;
using common::FileOperation;
using common::testing::TempDirectory;
using volume_client::VolumeClientError;

// Deterministic test bytes; the i / 251 term keeps the sequence from repeating every 256 bytes, so
// a read from a wrong offset gives visibly different bytes.
std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xff);
  return bytes;
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// caller opens the file; trunc lets one path be rewritten with a shorter or longer payload.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// In-memory sources must return views into the caller's buffer and keep that buffer alive through
// the piece's owner, for every range that ends at or before the end, empty ranges included.
TEST(UploadSourceTest, BytesSourcesHandOutSlicesOfTheSharedBuffer) {
  auto buffer = std::make_shared<const std::string>(pattern(1000));
  UploadSource source(SharedBytes{buffer});
  EXPECT_EQ(source.size(), 1000u);
  common::CancellationToken cancel;
  struct Case {
    std::uint64_t offset, length;
  };
  for (const Case& c : {Case{0, 1000}, Case{0, 0}, Case{999, 1}, Case{1000, 0}, Case{10, 500}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto piece = source.read_chunk(c.offset, c.length, cancel);
    ASSERT_TRUE(piece) << piece.error().to_string();
    EXPECT_EQ(piece->view(), std::string_view(*buffer).substr(c.offset, c.length));
    if (c.length > 0) {
      EXPECT_EQ(piece->view().data(), buffer->data() + c.offset);  // not copied
    }
    // Owner equality also holds for empty pieces, whose data pointer is not compared.
    EXPECT_EQ(piece->owner(), buffer);
  }
}

// The range check and its message text are the same for in-memory and local-file sources. Offset
// and length are printed as given, even when their sum would overflow 64 bits, and every such
// range is refused as a transport error.
TEST(UploadSourceTest, RangesPastTheEndOrOverflowingAreRefusedWithTheirTexts) {
  TempDirectory dir;
  write_file(dir / "f", pattern(100));
  auto local = UploadContent::from_local_path(dir / "f").local_path_blocking();
  ASSERT_TRUE(local);
  // One source of each kind over the same 100 bytes, so each case runs against both.
  const UploadSource sources[] = {UploadSource(SharedBytes::copy_of(pattern(100))), *local};
  common::CancellationToken cancel;
  struct Case {
    std::uint64_t offset, length;
    const char* text;
  };
  const Case cases[] = {
      {0, 101, "read_chunk out of range: 0+101 > 100"},
      {100, 1, "read_chunk out of range: 100+1 > 100"},
      {101, 0, "read_chunk out of range: 101+0 > 100"},
      {1, ~0ULL, "read_chunk out of range: 1+18446744073709551615 > 100"},
  };
  for (const auto& source : sources) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      auto piece = source.read_chunk(c.offset, c.length, cancel);
      ASSERT_FALSE(piece);
      EXPECT_EQ(piece.error(), VolumeClientError::transport(c.text));
    }
  }
}

// Reads are cut to at most 777 bytes per step and some steps are interrupted, so a read only
// returns the right bytes if it keeps looping until the whole range is filled.
TEST(UploadSourceTest, LocalFilesReadExactRangesThroughShortAndInterruptedSteps) {
  TempDirectory dir;
  const std::string path = dir / "data.bin";
  const std::string data = pattern(70'001);
  write_file(path, data);
  auto fs = std::make_shared<FaultInjectingFileSystem>(common::posix_file_system());
  fs->short_transfers(FileOperation::read, path, 777);
  fs->interrupt(FileOperation::read, path, FaultSchedule::after(3, 5));
  auto source = UploadContent::from_local_path(path, fs).local_path_blocking();
  ASSERT_TRUE(source) << source.error().to_string();
  // A source opened from a path exposes its local file, with the path it was opened with and the
  // size measured when it was opened.
  ASSERT_NE(source->local_file(), nullptr);
  EXPECT_EQ(source->size(), data.size());
  EXPECT_EQ(source->local_file()->path, path);
  common::CancellationToken cancel;
  struct Case {
    std::uint64_t offset, length;
  };
  for (const Case& c : {Case{0, 70'001}, Case{70'000, 1}, Case{12'345, 4'096}, Case{70'001, 0}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto piece = source->read_chunk(c.offset, c.length, cancel);
    ASSERT_TRUE(piece) << piece.error().to_string();
    EXPECT_EQ(piece->view(), std::string_view(data).substr(c.offset, c.length));
  }
  // The whole-file case alone needs at least 91 steps of 777 bytes (70'001 / 777 rounded up), so
  // more than 90 injected faults shows the short steps really took place.
  EXPECT_GT(fs->injected(), 90u);
}

TEST(UploadSourceTest, SmallLocalFilesReadWholeAtEveryLength) {
  // Every length up to a few short-string capacities: a buffer that grows on the way must still
  // hold exactly the bytes asked for.
  TempDirectory dir;
  common::CancellationToken cancel;
  for (std::size_t length = 0; length <= 100; ++length) {
    SCOPED_TRACE(length);
    // Each length gets its own file, so a source never sees bytes left over from an earlier
    // length.
    const std::string path = dir / ("f" + std::to_string(length));
    const std::string data = pattern(length);
    write_file(path, data);
    auto source = UploadContent::from_local_path(path).local_path_blocking();
    ASSERT_TRUE(source) << source.error().to_string();
    auto whole = source->read_chunk(0, length, cancel);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->view(), data);
  }
}

// A read error is reported as a transport error that carries the failing operation, the file path
// and the system's text for the error number (EIO here).
TEST(UploadSourceTest, ALocalReadFailureNamesTheFileAndTheSystemError) {
  TempDirectory dir;
  const std::string path = dir / "data.bin";
  write_file(path, pattern(5000));
  auto fs = std::make_shared<FaultInjectingFileSystem>(common::posix_file_system());
  fs->fail(FileOperation::read, path, EIO);
  auto source = UploadContent::from_local_path(path, fs).local_path_blocking();
  ASSERT_TRUE(source);
  auto piece = source->read_chunk(0, 10, common::CancellationToken());
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error(), VolumeClientError::transport("local file read task failed: read " + path +
                                                        ": Input/output error"));
}

// The size measured at opening stays the reference: ranges are checked against 10'000 bytes, so a
// range past the new end passes that check. The short read that follows must then fail with both
// sizes in the message, rather than return fewer or different bytes.
TEST(UploadSourceTest, AFileThatShrinksAfterOpeningFailsInsteadOfReturningOtherBytes) {
  TempDirectory dir;
  const std::string path = dir / "data.bin";
  write_file(path, pattern(10'000));
  auto source = UploadContent::from_local_path(path).local_path_blocking();
  ASSERT_TRUE(source);
  ASSERT_EQ(::truncate(path.c_str(), 6'000), 0);
  common::CancellationToken cancel;
  // Ranges still inside the shorter file read fine; one reaching past its new end fails.
  EXPECT_TRUE(source->read_chunk(0, 6'000, cancel));
  // Offset 4'000 plus 4'000 needs bytes up to 8'000, but only 2'000 remain before the new end at
  // 6'000.
  auto piece = source->read_chunk(4'000, 4'000, cancel);
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error(), VolumeClientError::transport("local file " + path +
                                                        " shrank while being read: 2000 of 4000 bytes at offset "
                                                        "4000, but it had 10000 bytes when opened"));
  // The same through a reused buffer.
  std::string buffer(10'000, '\0');
  // Reading into the caller's 10'000-byte buffer from offset 0 also stops at 6'000 bytes and must
  // fail the same way instead of leaving stale bytes in the buffer.
  auto into = source->read_local_into(0, buffer, cancel);
  ASSERT_FALSE(into);
  EXPECT_TRUE(into.error().message().starts_with("local file " + path + " shrank while being read: 6000 of 10000"));
}

// A token already cancelled before the call makes a local read fail with the cancelled error
// before any bytes are returned.
TEST(UploadSourceTest, ACancelledTokenStopsALocalRead) {
  TempDirectory dir;
  write_file(dir / "f", "abc");
  auto source = UploadContent::from_local_path(dir / "f").local_path_blocking();
  ASSERT_TRUE(source);
  common::CancellationToken cancel;
  cancel.cancel();
  auto piece = source->read_chunk(0, 3, cancel);
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error(), volume_client::cancelled_error());
  // In-memory content needs no wait, so it has nothing to cancel.
  EXPECT_TRUE(UploadSource(SharedBytes::copy_of("abc")).read_chunk(0, 3, cancel));
}

// Opening keeps in-memory bytes shared, with no copy, and leaves a remote descriptor as it is, its
// size taken from the descriptor. A local file is measured when opened, and refresh_local_path
// measures it again; a source made earlier keeps the size it measured.
TEST(UploadContentTest, OpeningSharesInMemoryAndRemoteContentAndMeasuresLocalFiles) {
  TempDirectory dir;
  write_file(dir / "f", pattern(321));
  common::CancellationToken cancel;

  auto buffer = std::make_shared<const std::string>("hello");
  auto bytes = UploadContent::from_bytes(SharedBytes{buffer}).local_path(cancel);
  ASSERT_TRUE(bytes);
  ASSERT_NE(bytes->bytes(), nullptr);
  EXPECT_EQ(bytes->bytes()->view().data(), buffer->data());

  auto remote = std::make_shared<const RemoteUrlSource>(RemoteUrlSource{"https://store.test/x", 99, {}, nullptr});
  auto opened_remote = UploadContent::from_remote(remote).local_path(cancel);
  ASSERT_TRUE(opened_remote);
  EXPECT_EQ(opened_remote->remote_url(), remote.get());
  EXPECT_EQ(opened_remote->size(), 99u);

  auto content = UploadContent::from_local_path(dir / "f");
  auto local = content.local_path(cancel);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->size(), 321u);
  write_file(dir / "f", pattern(500));
  auto refreshed = content.refresh_local_path(cancel);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->size(), 500u);
  EXPECT_EQ(local->size(), 321u);  // the first source keeps what it measured
}

// Opening errors become transport errors whose text is only the system message. The permission
// case runs only for a non-root user, because the root user is not blocked by mode bits.
TEST(UploadContentTest, OpeningFailuresAreTransportErrorsWithTheSystemText) {
  TempDirectory dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "locked", "x");
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  struct Case {
    std::string path;
    std::string text;
  };
  std::vector<Case> cases = {
      {dir / "missing", "No such file or directory"},
      {dir / "sub", "Is a directory"},
  };
  if (::geteuid() != 0) cases.push_back({dir / "locked", "Permission denied"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto content = UploadContent::from_local_path(c.path);
    auto source = content.local_path_blocking();
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error(), VolumeClientError::transport(c.text));
  }
  common::CancellationToken cancel;
  cancel.cancel();
  // Cancellation takes precedence over the missing file: the already-cancelled token yields the
  // cancelled error, not the not-found text.
  auto cancelled = UploadContent::from_local_path(dir / "missing").local_path(cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), volume_client::cancelled_error());
}

// Metadata keeps the full mode including set-user-id and sticky bits, never sets uid or gid, and
// carries the modification time only when it is at or after the epoch. Nanoseconds are stored as a
// 32-bit field.
TEST(UploadContentTest, FileMetadataTakesModeBitsAndModificationTimeOfLocalFiles) {
  TempDirectory dir;
  const std::string path = dir / "f";
  write_file(path, "x");
  auto fs = common::posix_file_system();
  struct Case {
    std::uint32_t mode;
    common::FileTime mtime;
    bool has_time;
  };
  const Case cases[] = {
      {0644, {1'700'000'123, 456'000'000}, true},
      {04755, {1, 0}, true},        // set-user-id kept
      {01777, {0, 0}, true},        // sticky kept; the epoch itself is not before it
      {0600, {-5, 0}, false},       // before the epoch: no time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(fs->set_permissions(path, c.mode));
    ASSERT_TRUE(fs->set_modification_time(path, c.mtime));
    auto metadata = UploadContent::from_local_path(path).file_metadata();
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->mode(), c.mode);
    EXPECT_FALSE(metadata->has_uid());
    EXPECT_FALSE(metadata->has_gid());
    ASSERT_EQ(metadata->has_updated_at(), c.has_time);
    if (c.has_time) {
      EXPECT_EQ(metadata->updated_at().seconds(), c.mtime.seconds);
      EXPECT_EQ(metadata->updated_at().nanos(), static_cast<std::int32_t>(c.mtime.nanoseconds));
    }
  }
  // Through a symbolic link: the target's status.
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  // The mode is changed on the target after the link exists, so 0640 can only be read back if the
  // target is followed.
  ASSERT_TRUE(fs->set_permissions(path, 0640));
  EXPECT_EQ(UploadContent::from_local_path(dir / "link").file_metadata()->mode(), 0640u);
  EXPECT_FALSE(UploadContent::from_local_path(dir / "missing").file_metadata());
  // In-memory content has no file to describe, so it gives no metadata, the same as a missing
  // path.
  EXPECT_FALSE(UploadContent::from_bytes(SharedBytes::copy_of("x")).file_metadata());
}

}  // namespace
}  // namespace vireo::volume_upload
