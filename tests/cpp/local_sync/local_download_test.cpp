// Downloads onto a real disk (a temporary directory) from a scripted volume service: files land
// byte-identical with their metadata, failures never leave a partial file under the final name or
// destroy a good copy, and no listed path escapes the target, by name or through a planted link.
#include "local_sync/local_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../common/temp_directory.h"
#include "../volume_download/scripted_volume.h"
#include "common/fault_injecting_file_system.h"

namespace vireo::local_sync {
namespace {

using common::CancellationToken;
using common::FileTime;
using volume_client::DownloadConfig;
using volume_client::VolumeClientError;
using volume_client::testing::FakeAnswer;
using volume_client::testing::SentRequest;
using volume_client::testing::answer;
using volume_download::testing::ScriptedVolume;
namespace fs = std::filesystem;

// Builds n deterministic lowercase letters. For example, seed 0 gives 'a' at i=0, 'h' at i=1 and
// 'o' at i=13. The i/13 term shifts the plain 26-letter cycle, and seed gives another file
// different bytes.
std::string pattern(std::size_t n, int seed = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13 + seed) % 26);
  return out;
}

// Reads the whole file as bytes; a missing file reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Lists every path below root, relative to it and sorted, so trees compare regardless of listing
// order. A missing root gives an empty list, and links are listed but not entered.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ignored;
  if (!fs::exists(root, ignored)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class LocalDownloadTest : public ::testing::Test {
 protected:
  // Downloads one volume path to a local file through the fault-injecting file system, with no
  // version selector and the fixture's token.
  Result<void> to_file(const std::string& volume_path, const std::string& local,
                       DownloadConfig config = {}) {
    return download_to_file(volume_.client(), *fs_, "vol", volume_path, local, std::nullopt, config, cancel_);
  }
  Result<void> to_directory(const std::string& local, std::optional<v2::VersionSelector> version = std::nullopt) {
    return download_to_directory(volume_.client(), *fs_, "vol", local, version, {}, cancel_);
  }
  // Reads status through the real file system, past any injected fault, and dereferences without
  // checking, so the path must exist.
  common::FileStatus status(const std::string& path) { return *common::posix_file_system()->status(path); }

  common::testing::TempDirectory dir_;
  ScriptedVolume volume_;
  // Wraps the real file system; each test injects its own faults.
  std::shared_ptr<common::FaultInjectingFileSystem> fs_ =
      std::make_shared<common::FaultInjectingFileSystem>(common::posix_file_system());
  CancellationToken cancel_;
};

TEST_F(LocalDownloadTest, ChunksCompletingInReverseLandByteIdenticalUnderNewParents) {
  const std::string content = pattern(4000);
  volume_.add_chunked("big.bin", content, 1000);
  std::atomic<int> arrived = 0;
  volume_.object_fault = [&](const SentRequest& request) -> std::optional<FakeAnswer> {
    // The first chunk's answer is held back until the others were served.
    if (request.url.find("/0?") != std::string::npos) {
      // The wait is bounded at 500 polls of 2 ms, about a second, so a downloader that fetches
      // fewer chunks at once still finishes.
      for (int i = 0; i < 500 && arrived.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      ++arrived;
    }
    // Returning nullopt lets the scripted volume serve its normal answer for every chunk.
    return std::nullopt;
  };
  // Neither out nor out/a exists yet, so the download must create both parents.
  const std::string local = dir_ / "out/a/b.bin";
  auto done = to_file("big.bin", local, DownloadConfig{.chunk_concurrency = 4});
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(read_file(local), content);
  // Only the parents and the file remain, so no temporary file is left beside it.
  EXPECT_EQ(tree(dir_.path()), (std::vector<std::string>{"out", "out/a", "out/a/b.bin"}));
}

TEST_F(LocalDownloadTest, EachContentKindIsWrittenAndALongerFileIsReplacedExactly) {
  volume_.add_inline("i.txt", "inline");
  volume_.add_packed("p.txt", "packed member", 33);
  volume_.add_chunked("c.bin", pattern(250), 100);
  volume_.add_inline("empty", "");
  // The empty file's answer carries no content at all, rather than empty inline bytes.
  volume_.answer_of("empty").clear_content();
  const std::pair<std::string, std::string> cases[] = {
      {"i.txt", "inline"}, {"p.txt", "packed member"}, {"c.bin", pattern(250)}, {"empty", ""}};
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    const std::string local = dir_ / path;
    // Each target first holds 1000 bytes, more than any content, so leftover bytes would show if
    // the old file were not replaced exactly.
    write_file(local, std::string(1000, '#'));
    auto done = to_file(path, local);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(read_file(local), expected);
  }
}

TEST_F(LocalDownloadTest, ModeAndTimeComeFromTheAnswer) {
  auto& info = volume_.add_inline("a.txt", "x");
  // 0100604 is the regular-file type bits plus 0604; only the permission bits must reach the file.
  volume_.answer_of("a.txt").mutable_file()->set_mode(0100604);
  // A negative second with half a second of nanos is a time before the epoch, and it must arrive
  // unchanged.
  volume_.answer_of("a.txt").mutable_file()->mutable_updated_at()->set_seconds(-1);
  volume_.answer_of("a.txt").mutable_file()->mutable_updated_at()->set_nanos(500'000'000);
  (void)info;
  const std::string local = dir_ / "a.txt";
  ASSERT_TRUE(to_file("a.txt", local).has_value());
  EXPECT_EQ(status(local).permissions(), 0604u);
  EXPECT_EQ(status(local).modified, (FileTime{-1, 500'000'000}));
}

TEST_F(LocalDownloadTest, WithoutAModeANewFileGetsTheUmaskDefaultAndAReplacedOneKeepsItsPermissions) {
  volume_.add_inline("a.txt", "new content");
  // umask can only be read by setting it, so it is set and restored at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const std::string fresh = dir_ / "fresh.txt";
  ASSERT_TRUE(to_file("a.txt", fresh).has_value());
  // A new file without a mode gets 0666 minus the umask, for example 0644 under 022.
  EXPECT_EQ(status(fresh).permissions(), 0666u & ~mask);

  const std::string existing = dir_ / "existing.txt";
  write_file(existing, "old content that is longer");
  ::chmod(existing.c_str(), 0751);
  ASSERT_TRUE(to_file("a.txt", existing).has_value());
  EXPECT_EQ(read_file(existing), "new content");
  EXPECT_EQ(status(existing).permissions(), 0751u);
}

TEST_F(LocalDownloadTest, AFailedDownloadLeavesTheGoodCopyAndNoPartialFile) {
  const std::string content = pattern(300);
  volume_.add_chunked("c.bin", content, 100);
  const std::string local = dir_ / "c.bin";
  write_file(local, "the previous good copy");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    VolumeClientError error;
  };
  // bad has the chunk's length, so the failure comes from the content hash, as the expected
  // message shows.
  const std::string bad(100, 'X');
  const Case cases[] = {
      {"corrupted chunk",
       [&] {
         volume_.object_fault = [&](const SentRequest& r) -> std::optional<FakeAnswer> {
           // Only the chunk at offset 100 is answered with bad bytes; the others come back intact.
           if (r.url.find("/100?") != std::string::npos) return answer(200, bad);
           return std::nullopt;
         };
       },
       VolumeClientError::connect(volume_client::ConnectCode::data_loss,
                                  "download chunk at offset 100 failed hash validation: expected " +
                                      volume_download::blake3_hex(content.substr(100, 100)) + ", got " +
                                      volume_download::blake3_hex(bad))},
      {"disk full",
       [&] {
         // The chunk fault is removed and the first write fails with ENOSPC, so the failure now
         // lies on the local disk.
         volume_.object_fault = nullptr;
         fs_->fail(common::FileOperation::write, "", ENOSPC, common::FaultSchedule::first(1));
       },
       VolumeClientError::transport("No space left on device (os error 28)")},
      {"file not found",
       [&] {
         // Write faults are cleared, and this case asks for missing.bin, which the volume does not
         // hold.
         fs_->clear();
         volume_.get_file_override = [](const v2::GetFileRequest&, int) { return std::nullopt; };
       },
       VolumeClientError::connect(volume_client::ConnectCode::not_found, "file not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto done = to_file(c.name == "file not found" ? "missing.bin" : "c.bin", local,
                        DownloadConfig{.chunk_concurrency = 1});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
    // Each failure, including the one on a local write, must leave the previous content under the
    // final name.
    EXPECT_EQ(read_file(local), "the previous good copy");
    EXPECT_EQ(tree(dir_.path()), (std::vector<std::string>{"c.bin"})) << "no temporary file is left";
  }
}

TEST_F(LocalDownloadTest, ALinkAtTheFinalNameIsReplacedNotWrittenThrough) {
  volume_.add_inline("a.txt", "downloaded");
  common::testing::TempDirectory outside;
  const std::string victim = outside / "victim.txt";
  write_file(victim, "keep me");
  const std::string local = dir_ / "a.txt";
  // The final name is a link to a file outside dir_. The download must replace the link itself and
  // leave the victim's content alone.
  ASSERT_EQ(::symlink(victim.c_str(), local.c_str()), 0);
  ASSERT_TRUE(to_file("a.txt", local).has_value());
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(local));
  EXPECT_EQ(read_file(local), "downloaded");
}

TEST_F(LocalDownloadTest, ADirectoryDownloadRecreatesTheTreeFromEveryPage) {
  // Two entries a page over seven listed entries forces four list requests.
  volume_.page_size = 2;
  // The directory entry's mode 040750 must set the local directory's permissions to 0750.
  volume_.add_directory("docs").set_mode(040750);
  volume_.add_inline("docs/readme.md", "read me");
  volume_.add_packed("docs/guide/intro.txt", "intro text", 12);
  volume_.add_chunked("data/big.bin", pattern(700, 3), 256);
  // The ./ segments are dropped, so this file lands at top/x.txt.
  volume_.add_inline("./top/./x.txt", "x");
  // Entries of kind 3 and 0 are listed but get neither a GetFile request nor a local entry.
  volume_.listing().emplace_back().set_path("symlink-entry");
  volume_.listing().back().set_kind(3);
  volume_.listing().emplace_back().set_path("unknown-kind");
  volume_.listing().back().set_kind(0);
  volume_.answer_of("docs/readme.md").mutable_file()->set_mode(0100640);

  v2::VersionSelector version;
  version.set_version_id(ScriptedVolume::kVersion);
  const std::string target = dir_ / "target";
  auto done = to_directory(target, version);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(tree(target), (std::vector<std::string>{"data", "data/big.bin", "docs", "docs/guide",
                                                    "docs/guide/intro.txt", "docs/readme.md", "top", "top/x.txt"}));
  EXPECT_EQ(read_file(target + "/docs/readme.md"), "read me");
  EXPECT_EQ(read_file(target + "/docs/guide/intro.txt"), "intro text");
  EXPECT_EQ(read_file(target + "/data/big.bin"), pattern(700, 3));
  EXPECT_EQ(read_file(target + "/top/x.txt"), "x");
  EXPECT_EQ(status(target + "/docs/readme.md").permissions(), 0640u);
  EXPECT_EQ(status(target + "/docs").permissions(), 0750u);

  auto pages = volume_.list_files_requests();
  ASSERT_EQ(pages.size(), 4u);  // 7 entries, 2 a page
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].volume().name(), "vol");
    EXPECT_TRUE(pages[i].path().empty());
    EXPECT_TRUE(pages[i].recursive());
    EXPECT_EQ(pages[i].limit(), 0);
    // After page i the cursor is the count of entries already served, 2 * i, as the scripted
    // volume numbers them.
    EXPECT_EQ(pages[i].cursor(), i == 0 ? "" : std::to_string(2 * i));
    EXPECT_EQ(pages[i].version().version_id(), ScriptedVolume::kVersion);
  }
  for (const auto& request : volume_.get_file_requests()) {
    EXPECT_EQ(request.version().version_id(), ScriptedVolume::kVersion);
  }
  EXPECT_EQ(volume_.get_file_requests().size(), 4u) << "kinds other than 1 and 2 are skipped";
}

TEST_F(LocalDownloadTest, AnEmptyVolumeCreatesNothing) {
  const std::string target = dir_ / "target";
  ASSERT_TRUE(to_directory(target).has_value());
  // With nothing listed, not even the target directory is created.
  EXPECT_FALSE(fs::exists(target));
  // Without a version argument, the list request carries no version.
  EXPECT_FALSE(volume_.list_files_requests()[0].has_version());
}

TEST_F(LocalDownloadTest, EscapingPathsFailBeforeAnythingIsWrittenForThem) {
  // Each path escapes by .. segments or by being absolute. Each one runs against its own volume
  // holding only that entry.
  for (const std::string path : {"../x", "/etc/x", "a/../../x", "sub/../../x"}) {
    SCOPED_TRACE(path);
    ScriptedVolume volume;
    volume.add_inline(path, "evil");
    const std::string target = dir_ / "target";
    auto done = download_to_directory(volume.client(), *fs_, "vol", target, std::nullopt, {}, cancel_);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), VolumeClientError::transport("volume path escapes download directory: " + path));
    // No GetFile request is made and nothing under dir_ is created, not even the target.
    EXPECT_TRUE(volume.get_file_requests().empty());
    EXPECT_TRUE(tree(dir_.path()).empty());
  }
}

TEST_F(LocalDownloadTest, PlantedLinksInsideTheTargetAreNeverWrittenThrough) {
  common::testing::TempDirectory outside;
  ::chmod(outside.path().c_str(), 0755);
  const std::string target = dir_ / "target";
  fs::create_directories(target);
  // One link at the top of the target and one inside a real subdirectory, both pointing outside.
  ASSERT_EQ(::symlink(outside.path().c_str(), (target + "/link").c_str()), 0);
  fs::create_directories(target + "/real");
  ASSERT_EQ(::symlink(outside.path().c_str(), (target + "/real/deeper").c_str()), 0);
  struct Case {
    std::string path;
    int kind;
  };
  const Case cases[] = {
      {"link/evil.txt", 1},       // a link among the parents of a file
      {"real/deeper/x/evil.txt", 1},
      {"link", 2},                // a directory entry that is a link: its mode must not reach outside
      {"link/sub", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedVolume volume;
    if (c.kind == 1) {
      volume.add_inline(c.path, "evil");
    } else {
      volume.add_directory(c.path).set_mode(040777);
    }
    auto done = download_to_directory(volume.client(), *fs_, "vol", target, std::nullopt, {}, cancel_);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), VolumeClientError::transport("volume path escapes download directory: " + c.path));
    // Nothing may appear in outside, and its mode must stay 0755.
    EXPECT_TRUE(tree(outside.path()).empty());
    EXPECT_EQ(status(outside.path()).permissions(), 0755u);
  }
}

TEST_F(LocalDownloadTest, AtMostFourFilesAtOnce) {
  // Twelve files, three times the limit of four at once that this test checks.
  for (int i = 0; i < 12; ++i) volume_.add_inline("f" + std::to_string(i), "content " + std::to_string(i));
  std::atomic<int> in_flight = 0;
  std::atomic<int> peak = 0;
  volume_.get_file_override = [&](const v2::GetFileRequest&, int) -> std::optional<v2::GetFileResponse> {
    int now = ++in_flight;
    int seen = peak.load();
    // Raises peak to the current overlap. The compare-exchange retries because another thread may
    // have raised peak in between, and it stops once peak is at least now.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // The sleep keeps each call open long enough for others to overlap it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --in_flight;
    return std::nullopt;
  };
  const std::string target = dir_ / "t";
  ASSERT_TRUE(to_directory(target).has_value());
  EXPECT_LE(peak.load(), 4);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(read_file(target + "/f" + std::to_string(i)), "content " + std::to_string(i));
}

TEST_F(LocalDownloadTest, ProgressCountsFilesAndBytes) {
  volume_.add_inline("a", "12345");
  volume_.add_chunked("b", pattern(300), 100);
  volume_.add_directory("d");
  volume_download::DownloadProgress progress;
  // Called directly so a progress counter can be passed in.
  auto done = download_to_directory(volume_.client(), *fs_, "vol", dir_ / "t", std::nullopt, {}, cancel_, &progress);
  ASSERT_TRUE(done.has_value());
  // The first two fields are 2 and the last two 305: two files, 5 inline bytes plus 300 chunked.
  // The directory entry adds to neither.
  EXPECT_EQ(progress.snapshot(), (volume_download::DownloadProgressSnapshot{2, 2, 305, 305}));
}

}  // namespace
}  // namespace vireo::local_sync
