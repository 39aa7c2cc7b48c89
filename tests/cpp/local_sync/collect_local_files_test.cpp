// The directory walk over real temporary trees: volume paths, links neither uploaded nor followed,
// backslashes and ill-formed names, special files skipped, and the failures that end the walk
// with the operating system's text.
#include "local_sync/collect_local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>

#include "../common/temp_directory.h"
#include "common/fault_injecting_file_system.h"

namespace vireo::local_sync {
namespace {

using common::FaultInjectingFileSystem;
using common::FileOperation;
using common::testing::TempDirectory;
using volume_client::VolumeClientError;

void write_file(const std::string& path, std::string_view bytes) {
  // Creates or truncates the file and writes the bytes in binary mode, so nothing is translated.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An ASSERT in a void helper only returns from the helper; the calling test goes on even when
// mkdir failed.
void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// Volume path -> local path of the collected files.
std::map<std::string, std::string> collected(const std::vector<volume_upload::UploadFile>& files) {
  // Maps each volume path to its local source path and checks that every entry has no metadata and
  // local content. emplace drops a repeated volume path, and the size check below reports that.
  std::map<std::string, std::string> out;
  for (const auto& file : files) {
    EXPECT_FALSE(file.metadata.has_value());
    const auto* local = file.content.local();
    EXPECT_NE(local, nullptr);
    if (local != nullptr) out.emplace(file.path, local->path);
  }
  EXPECT_EQ(out.size(), files.size()) << "a volume path came twice";
  return out;
}

TEST(CollectLocalFilesTest, RegularFilesGetPathsRelativeToTheRoot) {
  TempDirectory dir;
  const std::string root = dir / "tree";
  make_dir(root);
  make_dir(root + "/sub");
  make_dir(root + "/sub/deep");
  // .git and empty show that hidden directories are walked like any other and that empty
  // directories add no entries.
  make_dir(root + "/.git");
  make_dir(root + "/empty");
  write_file(root + "/a.txt", "a");
  write_file(root + "/sub/b.txt", "bb");
  write_file(root + "/sub/deep/c", "");
  write_file(root + "/.git/HEAD", "ref");
  const std::map<std::string, std::string> expected = {
      {"a.txt", root + "/a.txt"},
      {"sub/b.txt", root + "/sub/b.txt"},
      {"sub/deep/c", root + "/sub/deep/c"},
      {".git/HEAD", root + "/.git/HEAD"},
  };
  // The root is given with no, one and two trailing slashes, and the volume paths must come out
  // the same each time.
  for (const std::string& given : {root, root + "/", root + "//"}) {
    SCOPED_TRACE(given);
    auto files = collect_local_files(given, common::CancellationToken());
    ASSERT_TRUE(files) << files.error().to_string();
    auto got = collected(*files);
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [path, local] : expected) {
      ASSERT_TRUE(got.contains(path)) << path;
      // The local path reads the same file, whatever separators the root was given with.
      auto source = std::find_if(files->begin(), files->end(), [&](const auto& f) { return f.path == path; })
                        ->content.local_path_blocking();
      ASSERT_TRUE(source);
      // Comparing inode numbers instead of path strings accepts any spelling of the local path,
      // such as one with a doubled slash.
      struct stat a {}, b {};
      ASSERT_EQ(::stat(got[path].c_str(), &a), 0);
      ASSERT_EQ(::stat(local.c_str(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino);
    }
  }
}

TEST(CollectLocalFilesTest, TheWalkIsDepthFirstInListingOrder) {
  TempDirectory dir;
  // One file per directory along two branches: a depth-first walk never interleaves them.
  make_dir(dir / "x");
  make_dir(dir / "x/y");
  make_dir(dir / "p");
  make_dir(dir / "p/q");
  write_file(dir / "x/1", "");
  write_file(dir / "x/y/2", "");
  write_file(dir / "p/3", "");
  write_file(dir / "p/q/4", "");
  auto files = collect_local_files(dir.path(), common::CancellationToken());
  ASSERT_TRUE(files);
  std::vector<std::string> order;
  for (const auto& f : *files) order.push_back(f.path);
  ASSERT_EQ(order.size(), 4u);
  // Listing order is not fixed, so the test first finds which branch came first. It then expects
  // that branch's two files at positions 0 and 1 and the other branch's at 2 and 3.
  const bool x_first = order[0].starts_with("x/");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(order[i].starts_with("x/"), x_first == (i < 2)) << order[i];
  // Within a branch the directory's own file comes before its subdirectory's.
  EXPECT_EQ(order[0], x_first ? "x/1" : "p/3");
  EXPECT_EQ(order[1], x_first ? "x/y/2" : "p/q/4");
}

TEST(CollectLocalFilesTest, LinksAndSpecialFilesAreSkippedButALinkedRootIsWalked) {
  TempDirectory dir;
  const std::string root = dir / "tree";
  make_dir(root);
  make_dir(dir / "outside");
  write_file(dir / "outside/secret", "s");
  write_file(root + "/real", "r");
  // Beside the one regular file sit a link to a file, a link to a directory, a dangling link and a
  // named pipe; only real may be collected.
  ASSERT_EQ(::symlink((dir / "outside/secret").c_str(), (root + "/file_link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/dir_link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  // A link to the root itself: a link given as the root is followed, unlike links found inside the
  // tree.
  ASSERT_EQ(::symlink(root.c_str(), (dir / "root_link").c_str()), 0);
  // Both spellings of the root give the same single file, with its volume path relative to the
  // given root.
  for (const std::string& given : {root, dir / "root_link"}) {
    SCOPED_TRACE(given);
    auto files = collect_local_files(given, common::CancellationToken());
    ASSERT_TRUE(files) << files.error().to_string();
    auto got = collected(*files);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->first, "real");
  }
}

TEST(CollectLocalFilesTest, BackslashesBecomeSlashesAndIllFormedNamesAreRepaired) {
  TempDirectory dir;
  // In POSIX names a backslash is an ordinary character. The walk turns it into a separator in
  // volume paths only, and the local path keeps the real name.
  make_dir(dir / "win\\dir");
  write_file(dir / "win\\dir/a\\b.txt", "x");
  write_file(dir / "bad\xff\xfe.bin", "y");
  // This name is well-formed and must pass through unchanged in both the volume path and the local
  // path.
  write_file(dir / "caf\xc3\xa9", "z");
  auto files = collect_local_files(dir.path(), common::CancellationToken());
  ASSERT_TRUE(files) << files.error().to_string();
  auto got = collected(*files);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["win/dir/a/b.txt"], dir / "win\\dir/a\\b.txt");
  EXPECT_EQ(got["bad\xef\xbf\xbd\xef\xbf\xbd.bin"], dir / "bad\xff\xfe.bin");  // the real name still opens
  EXPECT_EQ(got["caf\xc3\xa9"], dir / "caf\xc3\xa9");
}

TEST(CollectLocalFilesTest, AnEmptyTreeGivesNoFiles) {
  TempDirectory dir;
  make_dir(dir / "a");
  make_dir(dir / "a/b");
  // Directories alone produce no entries, however deep they nest.
  auto files = collect_local_files(dir.path(), common::CancellationToken());
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST(CollectLocalFilesTest, TheFirstFailureEndsTheWalkWithTheSystemText) {
  TempDirectory dir;
  make_dir(dir / "tree");
  make_dir(dir / "tree/locked");
  write_file(dir / "tree/a", "a");
  write_file(dir / "tree/locked/b", "b");
  write_file(dir / "plain", "p");
  // Wraps the real file system so that chosen operations on chosen paths fail with a given errno;
  // only cases that pass fs to the walk see the faults.
  auto fs = std::make_shared<FaultInjectingFileSystem>(common::posix_file_system());

  struct Case {
    std::string name;
    std::string root;
    std::function<void()> arrange;
    std::string text;
  };
  // The first two cases need no injected fault: the real system reports the missing root and the
  // file given as the root.
  const std::vector<Case> cases = {
      {"missing root", dir / "nope", [] {}, "No such file or directory"},
      {"root is a file", dir / "plain", [] {}, "Not a directory"},
      {"unlistable subdirectory", dir / "tree",
       [&] { fs->fail(FileOperation::list_directory, dir / "tree/locked", EACCES); }, "Permission denied"},
      {"file status fails", dir / "tree", [&] { fs->fail(FileOperation::status, dir / "tree/a", EIO); },
       "Input/output error"},
      {"file gone before its status", dir / "tree", [&] { fs->vanish_after_listing(dir / "tree/a"); },
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults from the previous case are cleared before the next case arranges its own.
    fs->clear();
    c.arrange();
    auto files = collect_local_files(c.root, common::CancellationToken(), fs);
    ASSERT_FALSE(files);
    // The error is a transport error carrying only the system's text for the errno, with no path
    // added.
    EXPECT_EQ(files.error(), VolumeClientError::transport(c.text));
  }
  if (::geteuid() != 0) {  // root reads whatever the mode bits say
    // Mode 0 on a real directory produces the same failure without the fault wrapper, through the
    // default file system.
    ASSERT_EQ(::chmod((dir / "tree/locked").c_str(), 0), 0);
    auto files = collect_local_files(dir / "tree", common::CancellationToken());
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), VolumeClientError::transport("Permission denied"));
  }
}

TEST(CollectLocalFilesTest, ACancelledTokenEndsTheWalk) {
  TempDirectory dir;
  common::CancellationToken cancel;
  // Already cancelled, so the walk fails even over an empty directory: the token is checked even
  // when there is nothing to list.
  cancel.cancel();
  auto files = collect_local_files(dir.path(), cancel);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), volume_client::cancelled_error());
}

TEST(CollectLocalFilesTest, VolumePathsStripTheRootOrKeepTheWholePath) {
  // The root and its following slash are stripped. A path outside the root comes back whole,
  // leading slash included, and backslashes become slashes either way.
  EXPECT_EQ(volume_path_for("/r", "/r/a/b"), "a/b");
  EXPECT_EQ(volume_path_for("/r/", "/r/a"), "a");
  EXPECT_EQ(volume_path_for(".", "./a"), "a");
  EXPECT_EQ(volume_path_for("/r", "/elsewhere/x"), "/elsewhere/x");
  EXPECT_EQ(volume_path_for("/r", "/r/a\\b"), "a/b");
}

}  // namespace
}  // namespace vireo::local_sync
