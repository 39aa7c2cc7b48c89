// The POSIX file system on real temporary directories: positional I/O, create and truncate, stat
// with and without following links, listings, directory creation, metadata, rename and remove.
#include "common/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "temp_directory.h"

namespace vireo::common {
namespace {

using testing::TempDirectory;

// Built once on first call and returned by reference, so every test drives the same POSIX file
// system instance.
const std::shared_ptr<const FileSystem>& fs() {
  static const std::shared_ptr<const FileSystem> instance = posix_file_system();
  return instance;
}

// Deterministic bytes that vary along the buffer, so a piece written at the wrong offset shows up
// as a mismatch. Each value is masked to its low eight bits before the cast. The seed adds the
// same amount to every byte, so seed 3 gives a different sequence from seed 0.
std::string pattern(std::size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return bytes;
}

// Sizes a buffer from the handle's status and fills it with one read_at, then trims it to the
// count actually read. A failure comes back as text in angle brackets, so an EXPECT_EQ against it
// prints the error instead of stopping the test. If status fails, the buffer is empty and the
// result is "".
std::string read_whole(const std::string& path) {
  auto file = fs()->open_for_read(path);
  if (!file) return "<" + file.error().to_string() + ">";
  auto status = (*file)->status();
  std::string bytes(status ? status->size : 0, '\0');
  auto read = (*file)->read_at(0, bytes);
  if (!read) return "<" + read.error().to_string() + ">";
  bytes.resize(*read);
  return bytes;
}

// Creates the file or truncates an existing one, then writes every byte at offset 0. The ASSERTs
// only return from this helper, so the calling test keeps running after a failure here.
void write_whole(const std::string& path, std::string_view bytes) {
  auto file = fs()->create_for_write(path);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  ASSERT_TRUE((*file)->write_at(0, bytes).has_value());
}

// The umask can only be read by setting it. The first call installs 0 and returns the old mask,
// and the second call puts that mask back. Between the two calls the whole process briefly has a
// zero mask.
mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(PosixFileSystemTest, PositionalWritesLandAtTheirOffsetsInAnyOrder) {
  TempDirectory dir;
  const std::string path = dir / "out.bin";
  const std::string data = pattern(300'000);
  auto file = fs()->create_for_write(path);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  // Three pieces written back to front, as chunks of a download may complete.
  for (std::size_t start : {200'000u, 100'000u, 0u}) {
    // The first write, at 200,000, already makes the file 300,000 bytes long. The two later writes
    // fill ranges below the current end.
    ASSERT_TRUE((*file)->write_at(start, std::string_view(data).substr(start, 100'000)).has_value());
  }
  EXPECT_EQ(read_whole(path), data);

  // A write past the end leaves a hole of zeros.
  ASSERT_TRUE((*file)->write_at(300'010, "tail").has_value());
  std::string expected = data + std::string(10, '\0') + "tail";
  EXPECT_EQ(read_whole(path), expected);
}

TEST(PosixFileSystemTest, ReadsStopAtTheEndOfTheFile) {
  TempDirectory dir;
  const std::string path = dir / "in.bin";
  write_whole(path, "0123456789");
  auto file = fs()->open_for_read(path);
  ASSERT_TRUE(file.has_value());
  struct Case {
    std::uint64_t offset;
    std::size_t buffer;
    std::string expected;
  };
  // Offset 8 with a 4-byte buffer yields only "89". Offset 10 (the exact end) and offset 1000 both
  // yield 0 bytes with no error. A zero-length buffer reads nothing.
  const Case cases[] = {
      {0, 4, "0123"}, {6, 4, "6789"}, {8, 4, "89"}, {10, 4, ""}, {1000, 4, ""}, {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.buffer));
    // The buffer is pre-filled with '?' and compared only up to the returned count, so stale bytes
    // past a short read are ignored.
    std::string buffer(c.buffer, '?');
    auto read = (*file)->read_at(c.offset, buffer);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(buffer.substr(0, *read), c.expected);
  }
}

// Eight threads share one const handle, and each writes its own 64 KiB range through write_at,
// which takes an explicit offset. The threads are started from the highest range down.
TEST(PosixFileSystemTest, ConcurrentWritesToDisjointRangesOfOneHandle) {
  TempDirectory dir;
  const std::string path = dir / "shared.bin";
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr int kThreads = 8;
  const std::string data = pattern(kPiece * kThreads, 3);
  auto created = fs()->create_for_write(path);
  ASSERT_TRUE(created.has_value());
  std::shared_ptr<const File> file = std::move(*created);
  std::vector<std::thread> writers;
  for (int i = kThreads - 1; i >= 0; --i) {
    // `i` is captured by value because the loop variable keeps changing. Everything else is
    // captured by reference, which holds because every thread is joined before the test's locals
    // go away.
    writers.emplace_back([&, i] {
      auto offset = static_cast<std::size_t>(i) * kPiece;
      EXPECT_TRUE(file->write_at(offset, std::string_view(data).substr(offset, kPiece)).has_value());
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(read_whole(path), data);
}

TEST(PosixFileSystemTest, CreateTruncatesAndKeepsPermissionsOfAnExistingFile) {
  TempDirectory dir;
  const std::string path = dir / "f";
  write_whole(path, "a much longer old content");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Rewriting the file shrinks it from 25 bytes to 3 and keeps the 0640 mode set by chmod.
  write_whole(path, "new");
  EXPECT_EQ(read_whole(path), "new");
  auto status = fs()->status(path);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->size, 3u);
  EXPECT_EQ(status->permissions(), 0640u);

  const std::string fresh = dir / "fresh";
  write_whole(fresh, "");
  auto fresh_status = fs()->status(fresh);
  ASSERT_TRUE(fresh_status.has_value());
  // A new file gets 0666 with the umask bits cleared. For example, a umask of 022 gives 0644.
  EXPECT_EQ(fresh_status->permissions(), 0666u & ~current_umask());
  EXPECT_EQ(fresh_status->type, FileType::regular);
  EXPECT_EQ(fresh_status->size, 0u);
}

TEST(PosixFileSystemTest, StatusFollowsLinksAndLinkStatusDoesNot) {
  TempDirectory dir;
  write_whole(dir / "file", "12345");
  ASSERT_TRUE(fs()->create_directories(dir / "sub").has_value());
  // The link targets are relative, so they resolve against `dir`. "dangling" names an entry that
  // is never created.
  ASSERT_EQ(::symlink("file", (dir / "to_file").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir / "to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);

  struct Case {
    std::string name;
    FileType followed;  // meaningless when `followed_fails`
    bool followed_fails;
    FileType own;
  };
  const Case cases[] = {
      {"file", FileType::regular, false, FileType::regular},
      {"sub", FileType::directory, false, FileType::directory},
      {"to_file", FileType::regular, false, FileType::symlink},
      {"to_dir", FileType::directory, false, FileType::symlink},
      {"dangling", FileType::other, true, FileType::symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the dangling link, stat fails with ENOENT and reports "stat" as its operation, while
    // link_status still succeeds and reports a symlink.
    auto followed = fs()->status(dir / c.name);
    if (c.followed_fails) {
      ASSERT_FALSE(followed.has_value());
      EXPECT_EQ(followed.error().code, ENOENT);
      EXPECT_EQ(followed.error().operation, "stat");
    } else {
      ASSERT_TRUE(followed.has_value()) << followed.error().to_string();
      EXPECT_EQ(followed->type, c.followed);
    }
    auto own = fs()->link_status(dir / c.name);
    ASSERT_TRUE(own.has_value()) << own.error().to_string();
    EXPECT_EQ(own->type, c.own);
  }
  EXPECT_EQ(fs()->status(dir / "to_file")->size, 5u);
  // The target text "file" is 4 bytes, while the file it points to holds 5.
  EXPECT_EQ(fs()->link_status(dir / "to_file")->size, 4u) << "a link's size is the length of its target text";
  // `mode` keeps the file-type bits, not just the permission bits that permissions() returns.
  EXPECT_TRUE(S_ISLNK(fs()->link_status(dir / "to_file")->mode));
  EXPECT_EQ(fs()->status(dir / "file")->uid, static_cast<std::uint32_t>(::getuid()));
}

TEST(PosixFileSystemTest, ListingReportsEachEntrysOwnType) {
  TempDirectory dir;
  write_whole(dir / "a.txt", "a");
  write_whole(dir / ".hidden", "");
  ASSERT_TRUE(fs()->create_directories(dir / "sub").has_value());
  ASSERT_EQ(::symlink("sub", (dir / "link_dir").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (dir / "link_file").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  write_whole(dir / "sub/inner", "");

  // The listing does not follow links: link_dir is reported as a symlink, not a directory, and the
  // FIFO as `other`. It does not recurse, so sub/inner is absent. ".hidden" is included, and "."
  // and ".." are not.
  auto entries = fs()->list_directory(dir.path());
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  // Sorted by name first, because the order of directory entries is not fixed.
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::vector<DirectoryEntry> expected = {
      {".hidden", FileType::regular}, {"a.txt", FileType::regular},    {"link_dir", FileType::symlink},
      {"link_file", FileType::symlink}, {"pipe", FileType::other},     {"sub", FileType::directory},
  };
  EXPECT_EQ(*entries, expected);

  auto empty_dir = fs()->create_directories(dir / "empty");
  ASSERT_TRUE(empty_dir.has_value());
  EXPECT_TRUE(fs()->list_directory(dir / "empty")->empty());
  // Through a link to a directory, and with a trailing slash.
  auto via_link = fs()->list_directory(dir / "link_dir/");
  ASSERT_TRUE(via_link.has_value());
  EXPECT_EQ(*via_link, (std::vector<DirectoryEntry>{{"inner", FileType::regular}}));
}

TEST(PosixFileSystemTest, FailuresCarryErrnoTheSystemTextOperationAndPath) {
  TempDirectory dir;
  write_whole(dir / "file", "x");
  ASSERT_TRUE(fs()->create_directories(dir / "full").has_value());
  write_whole(dir / "full/x", "");
  struct Case {
    std::string name;
    std::function<std::expected<void, FileError>()> run;
    int code;
    std::string operation;
    std::string path;
  };
  // Discards the success value, so results of different types fit one std::function that returns
  // expected<void, FileError>.
  auto drop = [](auto result) -> std::expected<void, FileError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::string missing = dir / "missing";
  // Each case expects the path exactly as it was passed in. Creating over a directory gives
  // EISDIR. Removing a directory with content gives ENOTEMPTY. mkdir gives ENOTDIR when a file
  // sits in the middle of the path, and EEXIST when a file sits at the path itself.
  const Case cases[] = {
      {"open missing", [&] { return drop(fs()->open_for_read(missing)); }, ENOENT, "open", missing},
      {"create in missing dir", [&] { return drop(fs()->create_for_write(missing + "/f")); }, ENOENT, "create",
       missing + "/f"},
      {"create over a directory", [&] { return drop(fs()->create_for_write(dir / "full")); }, EISDIR, "create",
       dir / "full"},
      {"stat missing", [&] { return drop(fs()->status(missing)); }, ENOENT, "stat", missing},
      {"lstat missing", [&] { return drop(fs()->link_status(missing)); }, ENOENT, "lstat", missing},
      {"list missing", [&] { return drop(fs()->list_directory(missing)); }, ENOENT, "list", missing},
      {"list a file", [&] { return drop(fs()->list_directory(dir / "file")); }, ENOTDIR, "list", dir / "file"},
      {"chmod missing", [&] { return fs()->set_permissions(missing, 0600); }, ENOENT, "chmod", missing},
      {"mtime missing", [&] { return fs()->set_modification_time(missing, {}); }, ENOENT, "set mtime", missing},
      {"rename missing", [&] { return fs()->rename(missing, dir / "y"); }, ENOENT, "rename", missing},
      {"remove missing", [&] { return fs()->remove(missing); }, ENOENT, "remove", missing},
      {"remove non-empty dir", [&] { return fs()->remove(dir / "full"); }, ENOTEMPTY, "remove", dir / "full"},
      {"mkdir through a file", [&] { return fs()->create_directories(dir / "file/sub"); }, ENOTDIR, "mkdir",
       dir / "file/sub"},
      {"mkdir over a file", [&] { return fs()->create_directories(dir / "file"); }, EEXIST, "mkdir", dir / "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    const FileError& error = result.error();
    EXPECT_EQ(error.code, c.code) << error.to_string();
    EXPECT_EQ(error.message, std::strerror(c.code));
    EXPECT_EQ(error.operation, c.operation);
    EXPECT_EQ(error.path, c.path);
    // The text form is the operation, a space, the path, a colon and a space, then the strerror
    // text of the code.
    EXPECT_EQ(error.to_string(), c.operation + " " + c.path + ": " + std::strerror(c.code));
  }
}

TEST(PosixFileSystemTest, CreateDirectoriesMakesEveryMissingAncestor) {
  TempDirectory dir;
  ASSERT_TRUE(fs()->create_directories(dir / "a").has_value());
  ASSERT_EQ(::symlink("a", (dir / "link").c_str()), 0);
  const std::string cases[] = {
      dir / "x/y/z",           // three levels at once
      dir / "x/y/z",           // already there
      dir / "x//y2///",        // repeated and trailing separators
      dir / "link/inside",     // through a link to a directory
      dir / "link",            // a link to a directory counts as one
      dir.path(),              // the root of the test itself
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    auto made = fs()->create_directories(path);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    auto status = fs()->status(path);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->type, FileType::directory);
  }
  EXPECT_EQ(fs()->status(dir / "a/inside")->type, FileType::directory);
}

TEST(PosixFileSystemTest, PermissionsAndModificationTimes) {
  TempDirectory dir;
  const std::string path = dir / "f";
  write_whole(path, "x");
  // The list includes setuid (04755) and sticky (01777) modes, so permissions() must keep the
  // special bits as well as rwx.
  for (std::uint32_t mode : {0600u, 0644u, 0755u, 04755u, 0400u, 01777u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(fs()->set_permissions(path, mode).has_value());
    EXPECT_EQ(fs()->status(path)->permissions(), mode);
  }
  ASSERT_TRUE(fs()->set_permissions(path, 0644).has_value());

  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // {-1, 500'000'000} is -1 s plus 0.5 s, so the nanoseconds field stays non-negative even before
  // the epoch.
  const FileTime times[] = {
      {1'700'000'000, 123'456'789},
      {0, 0},
      {-1, 500'000'000},  // half a second before the epoch
      {4'102'444'800, 999'999'999},
  };
  for (const FileTime& time : times) {
    SCOPED_TRACE(std::to_string(time.seconds) + "." + std::to_string(time.nanoseconds));
    ASSERT_TRUE(fs()->set_modification_time(path, time).has_value());
    EXPECT_EQ(fs()->status(path)->modified, time);
  }
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The access time is sampled before and after all four modification-time changes and must be
  // unchanged.
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec) << "the access time is left alone";
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

  // The same on a held descriptor, which works for a read-only handle too.
  auto file = fs()->open_for_read(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->set_modification_time({1'600'000'000, 42}).has_value());
  EXPECT_EQ((*file)->status()->modified, (FileTime{1'600'000'000, 42}));

  // 1,000,000,000 nanoseconds is one past the valid range, and the call fails with EINVAL.
  auto invalid = fs()->set_modification_time(path, {0, 1'000'000'000});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().code, EINVAL);

  // chmod follows a link: the target changes.
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  // Setting permissions through the link changes the target file "f".
  ASSERT_TRUE(fs()->set_permissions(dir / "link", 0600).has_value());
  EXPECT_EQ(fs()->status(path)->permissions(), 0600u);
}

TEST(PosixFileSystemTest, RenameReplacesAndRemoveTakesFilesLinksAndEmptyDirectories) {
  TempDirectory dir;
  write_whole(dir / "a", "new");
  write_whole(dir / "b", "old");
  // rename replaces the existing "b", and "a" no longer exists afterwards.
  ASSERT_TRUE(fs()->rename(dir / "a", dir / "b").has_value());
  EXPECT_EQ(read_whole(dir / "b"), "new");
  EXPECT_EQ(fs()->status(dir / "a").error().code, ENOENT);

  ASSERT_EQ(::symlink("b", (dir / "link").c_str()), 0);
  ASSERT_TRUE(fs()->create_directories(dir / "empty").has_value());
  for (std::string name : {"link", "empty", "b"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs()->remove(dir / name).has_value());
    EXPECT_EQ(fs()->link_status(dir / name).error().code, ENOENT);
    if (name == "link") {
      EXPECT_EQ(read_whole(dir / "b"), "new") << "removing a link keeps its target";
    }
  }
  EXPECT_TRUE(fs()->list_directory(dir.path())->empty());
}

// A file whose write step accepts nothing: the loop must give up instead of spinning.
class StuckFile final : public File {
 public:
  StuckFile() : File("stuck") {}
  std::expected<std::size_t, int> read_some_at(std::uint64_t, std::span<char>) const override { return 0; }
  // Every write step reports 0 bytes accepted and no errno, so write_at must give up rather than
  // retry forever.
  std::expected<std::size_t, int> write_some_at(std::uint64_t, std::string_view) const override { return 0; }
  std::expected<FileStatus, FileError> status() const override { return FileStatus{}; }
  std::expected<void, FileError> set_modification_time(FileTime) const override { return {}; }
};

TEST(FileTest, AWriteStepThatAcceptsNothingFails) {
  StuckFile file;
  auto written = file.write_at(0, "abc");
  ASSERT_FALSE(written.has_value());
  // The error code is 0 because no system call failed. The operation is "write" and the path is
  // the name given to the File constructor.
  EXPECT_EQ(written.error(), (FileError{0, "failed to write whole buffer", "write", "stuck"}));
  // An empty write succeeds without calling the step at all.
  EXPECT_TRUE(file.write_at(0, "").has_value()) << "nothing to write needs no step";
  char buffer[4];
  EXPECT_EQ(file.read_at(0, buffer), 0u);
}

}  // namespace
}  // namespace vireo::common
