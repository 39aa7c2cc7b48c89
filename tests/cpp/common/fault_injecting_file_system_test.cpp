// The fault-injecting file system over real temporary directories: the whole-buffer loops survive
// short steps and EINTR, errno failures come back with the system's text, rules are per path and
// operation, and a listed file can vanish before its stat.
#include "common/fault_injecting_file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "temp_directory.h"

namespace vireo::common {
namespace {

using testing::TempDirectory;

// Fills the buffer with deterministic bytes. i*37 alone would repeat every 256 bytes, and the i/97
// term shifts that, so a chunk written at the wrong offset does not compare equal.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 37 + i / 97) & 0xff);
  return bytes;
}

class FaultInjectingFileSystemTest : public ::testing::Test {
 protected:
  // Reads through the plain posix file system, past fs_'s rules, to show what actually reached the
  // disk. Errors come back as "<message>" text so they appear in a failed comparison.
  std::string contents(const std::string& path) {
    auto file = posix_file_system()->open_for_read(path);
    if (!file) return "<" + file.error().to_string() + ">";
    std::string bytes((*file)->status()->size, '\0');
    auto read = (*file)->read_at(0, bytes);
    return read ? bytes.substr(0, *read) : "<" + read.error().to_string() + ">";
  }

  TempDirectory dir_;
  // fs_ wraps the real posix file system, and its rules apply only to calls made through fs_.
  std::shared_ptr<FaultInjectingFileSystem> fs_ = std::make_shared<FaultInjectingFileSystem>(posix_file_system());
};

TEST_F(FaultInjectingFileSystemTest, WholeBufferOperationsRideOutShortStepsAndInterruptions) {
  const std::string path = dir_ / "data.bin";
  const std::string data = pattern(20'000);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::size_t min_injected;
  };
  // min_injected is the least number of faults each case must count. 20,000 bytes cut to 7 per
  // step need at least 20,000/7 = 2,857 short steps. In the combined case, 2 interrupted writes
  // and 2 interrupted reads make 4; 1,000-byte writes take 20 steps, and 999-byte reads take 21
  // because 20 × 999 = 19,980 is short of 20,000.
  const Case cases[] = {
      {"short writes", [&] { fs_->short_transfers(FileOperation::write, path, 7); }, 20'000 / 7},
      {"short reads", [&] { fs_->short_transfers(FileOperation::read, path, 5); }, 20'000 / 5},
      {"interrupted writes", [&] { fs_->interrupt(FileOperation::write, path, FaultSchedule::first(3)); }, 3},
      {"interrupted reads", [&] { fs_->interrupt(FileOperation::read, path, FaultSchedule::first(3)); }, 3},
      {"short and interrupted both ways",
       [&] {
         fs_->interrupt(FileOperation::write, path, FaultSchedule::after(2, 2));
         fs_->interrupt(FileOperation::read, path, FaultSchedule::after(1, 2));
         fs_->short_transfers(FileOperation::write, path, 1000);
         fs_->short_transfers(FileOperation::read, path, 999);
       },
       4 + 20 + 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules are cleared between cases, but injected() keeps counting, so each case checks only its
    // own increase.
    fs_->clear();
    std::size_t before = fs_->injected();
    c.arrange();
    {
      auto file = fs_->create_for_write(path);
      ASSERT_TRUE(file.has_value()) << file.error().to_string();
      auto written = (*file)->write_at(0, data);
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
    }
    auto file = fs_->open_for_read(path);
    ASSERT_TRUE(file.has_value());
    // Ten spare bytes make the read stop at the end of the file, and it must report exactly
    // data.size().
    std::string back(data.size() + 10, '\0');
    auto read = (*file)->read_at(0, back);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, data.size());
    EXPECT_TRUE(back.substr(0, *read) == data);
    EXPECT_GE(fs_->injected() - before, c.min_injected);
  }
}

TEST_F(FaultInjectingFileSystemTest, DiskFullPartWayThroughAWrite) {
  const std::string path = dir_ / "full.bin";
  // Rules are consulted in the order they were added: the failure lets two steps pass, and those
  // go on to the short-transfer rule, which cuts each to 4096 bytes.
  fs_->fail(FileOperation::write, path, ENOSPC, FaultSchedule::after(2));
  fs_->short_transfers(FileOperation::write, path, 4096);
  auto file = fs_->create_for_write(path);
  ASSERT_TRUE(file.has_value());
  auto written = (*file)->write_at(0, pattern(10'000));
  ASSERT_FALSE(written.has_value());
  // The error must equal one built from the same errno, the operation text "write" and the path.
  EXPECT_EQ(written.error(), FileError::from_errno(ENOSPC, "write", path));
  EXPECT_EQ(written.error().to_string(), "write " + path + ": No space left on device");
  EXPECT_EQ(contents(path), pattern(10'000).substr(0, 8192));
}

TEST_F(FaultInjectingFileSystemTest, FailuresOfWholeOperationsLookLikeTheSystemsOwn) {
  const std::string file = dir_ / "f";
  ASSERT_TRUE(fs_->create_for_write(file).has_value());
  using Run = std::function<std::expected<void, FileError>()>;
  auto drop = [](auto result) -> std::expected<void, FileError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  struct Case {
    FileOperation operation;
    std::string text;
    Run run;
  };
  // The last two cases fail operations on an open file handle, which match the same operation
  // kinds and texts as those on the path.
  const Case cases[] = {
      {FileOperation::open_for_read, "open", [&] { return drop(fs_->open_for_read(file)); }},
      {FileOperation::create_for_write, "create", [&] { return drop(fs_->create_for_write(file)); }},
      {FileOperation::status, "stat", [&] { return drop(fs_->status(file)); }},
      {FileOperation::link_status, "lstat", [&] { return drop(fs_->link_status(file)); }},
      {FileOperation::list_directory, "list", [&] { return drop(fs_->list_directory(file)); }},
      {FileOperation::create_directories, "mkdir", [&] { return fs_->create_directories(file); }},
      {FileOperation::set_permissions, "chmod", [&] { return fs_->set_permissions(file, 0600); }},
      {FileOperation::set_modification_time, "set mtime", [&] { return fs_->set_modification_time(file, {}); }},
      {FileOperation::rename, "rename", [&] { return fs_->rename(file, file + ".x"); }},
      {FileOperation::remove, "remove", [&] { return fs_->remove(file); }},
      {FileOperation::status, "stat", [&] { return drop((*fs_->open_for_read(file))->status()); }},
      {FileOperation::set_modification_time, "set mtime",
       [&] { return (*fs_->open_for_read(file))->set_modification_time({}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs_->clear();
    // first(1) makes the rule fire on the first matching call only.
    fs_->fail(c.operation, file, EACCES, FaultSchedule::first(1));
    auto failed = c.run();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), FileError::from_errno(EACCES, c.text, file));
    EXPECT_EQ(failed.error().message, std::strerror(EACCES));
  }
  // Every rule fired once and is spent: the real operations go through again.
  fs_->clear();
  EXPECT_TRUE(fs_->status(file).has_value());
  EXPECT_TRUE(fs_->set_permissions(file, 0600).has_value());
  EXPECT_TRUE(fs_->rename(file, file + ".x").has_value());
  EXPECT_TRUE(fs_->remove(file + ".x").has_value());
}

TEST_F(FaultInjectingFileSystemTest, RulesMatchTheirPathAndOperationAndFollowTheirSchedule) {
  const std::string a = dir_ / "a";
  const std::string b = dir_ / "b";
  ASSERT_TRUE(fs_->create_for_write(a).has_value());
  ASSERT_TRUE(fs_->create_for_write(b).has_value());
  // after(1, 2) lets the first call pass, fails the next two and lets every later one pass. This
  // gives outcomes true, false, false, true, true and two injections.
  fs_->fail(FileOperation::status, a, EIO, FaultSchedule::after(1, 2));
  // Interruptions are faults of single read/write steps only: a whole stat ignores this one.
  fs_->interrupt(FileOperation::status, "");

  EXPECT_TRUE(fs_->link_status(a).has_value()) << "another operation";
  EXPECT_TRUE(fs_->status(b).has_value()) << "another path";
  std::vector<bool> outcomes;
  for (int i = 0; i < 5; ++i) outcomes.push_back(fs_->status(a).has_value());
  EXPECT_EQ(outcomes, (std::vector<bool>{true, false, false, true, true}));
  EXPECT_EQ(fs_->injected(), 2u);

  fs_->fail(FileOperation::open_for_read, "", ENFILE);  // every path, every time
  EXPECT_EQ(fs_->open_for_read(a).error().code, ENFILE);
  EXPECT_EQ(fs_->open_for_read(b).error().code, ENFILE);
  fs_->clear();
  EXPECT_TRUE(fs_->open_for_read(a).has_value());
}

TEST_F(FaultInjectingFileSystemTest, AListedFileVanishesBeforeItsStatus) {
  ASSERT_TRUE(fs_->create_directories(dir_ / "tree/sub").has_value());
  for (std::string name : {"tree/a.txt", "tree/b.txt", "tree/sub/c.txt"}) {
    ASSERT_TRUE(fs_->create_for_write(dir_ / name).has_value());
  }
  // Once its directory has been listed, the named file is removed before it can be stat'ed.
  fs_->vanish_after_listing(dir_ / "tree/b.txt");

  // Another directory's listing does not trigger it.
  ASSERT_TRUE(fs_->list_directory(dir_ / "tree/sub").has_value());
  // Listing another directory did not trigger the removal, so b.txt still exists.
  EXPECT_TRUE(fs_->status(dir_ / "tree/b.txt").has_value());

  auto listed = fs_->list_directory(dir_ / "tree");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "sub"})) << "the listing still shows it";

  auto gone = fs_->status(dir_ / "tree/b.txt");
  ASSERT_FALSE(gone.has_value());
  // The later stat fails with ENOENT, as if the file had been deleted between the listing and the
  // stat.
  EXPECT_EQ(gone.error().to_string(), "stat " + dir_ / "tree/b.txt" + ": No such file or directory");
  EXPECT_TRUE(fs_->status(dir_ / "tree/a.txt").has_value());
  EXPECT_EQ(fs_->injected(), 1u);

  // Once only: the next listing no longer shows it and removes nothing else.
  auto again = fs_->list_directory(dir_ / "tree/");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 2u);
}

}  // namespace
}  // namespace vireo::common
