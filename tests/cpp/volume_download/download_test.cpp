// Downloads over a scripted volume service and object store: the three content kinds, pinning,
// URL refreshes, the length and hash checks with their exact texts, the attempt budget (429 and
// 503 counted as attempts), concurrency and the log lines.
#include "volume_download/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_capture.h"
#include "scripted_volume.h"

namespace vireo::volume_download {
namespace {

using common::CancellationToken;
using testing::ScriptedVolume;
using volume_client::ConnectCode;
using volume_client::DownloadConfig;
using volume_client::VolumeClientError;
using volume_client::testing::FakeAnswer;
using volume_client::testing::SentRequest;
using volume_client::testing::answer;

// Deterministic filler whose letters change from byte to byte, so a misplaced chunk alters the
// result. For example, i=0 gives 'a', i=1 gives 7 → 'h', and i=13 gives (91+1)%26 = 14 → 'o'.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return out;
}

// Each test gets a fresh ScriptedVolume and token. fetch always downloads from volume "vol" with
// this fixture's token, so a fault callback can cancel a running download.
class DownloadTest : public ::testing::Test {
 protected:
  // With no version the request goes out unpinned, and the config defaults to DownloadConfig{}.
  Result<std::string> fetch(const std::string& path, DownloadConfig config = {},
                            std::optional<std::uint64_t> version = std::nullopt) {
    return download_bytes(volume_.client(), "vol", path, version, config, cancel_);
  }

  ScriptedVolume volume_;
  CancellationToken cancel_;
};

TEST_F(DownloadTest, EachContentKindComesBackWhole) {
  const std::string content = pattern(1000);
  volume_.add_inline("inline.txt", "inline bytes");
  volume_.add_packed("packed.txt", content.substr(0, 300), 100);
  volume_.add_chunked("chunked.bin", content, 64);
  volume_.add_chunked("exact.bin", content.substr(0, 256), 64);
  volume_.add_inline("empty.txt", "");
  struct Case {
    std::string path;
    std::string expected;
    std::size_t object_requests;
  };
  // Inline content needs no store request, a packed member needs one ranged request, and chunked
  // content needs one request per chunk. For example, 1000 bytes in 64-byte chunks is 15 full
  // chunks plus 40 bytes, so 16 requests, while 256 bytes split exactly into 4.
  const Case cases[] = {
      {"inline.txt", "inline bytes", 0},
      {"packed.txt", content.substr(0, 300), 1},
      {"chunked.bin", content, 16},
      {"exact.bin", content.substr(0, 256), 4},
      {"empty.txt", "", 0},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto bytes = fetch(c.path);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(*bytes, c.expected);
    // The store's request log builds up across fetches, so each case counts only the requests
    // added since the previous case.
    EXPECT_EQ(volume_.object_requests().size() - seen, c.object_requests);
    seen = volume_.object_requests().size();
  }
}

TEST_F(DownloadTest, APackedMemberIsOneRangedGetOfTheMemberOnly) {
  volume_.add_packed("p.txt", "0123456789", 100);
  auto bytes = fetch("p.txt");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, "0123456789");
  auto requests = volume_.object_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, volume_client::HttpMethod::get);
  // The range is inclusive: offset 100 with 10 bytes gives bytes=100-109. It is the only header
  // sent to the store.
  EXPECT_EQ(requests[0].headers, (volume_client::HeaderList{{"range", "bytes=100-109"}}));
  EXPECT_FALSE(requests[0].header("authorization").has_value()) << "no session header goes to the store";
}

TEST_F(DownloadTest, TheRequestNamesTheVolumePathAndVersion) {
  volume_.add_inline("a.txt", "x");
  ASSERT_TRUE(fetch("a.txt").has_value());
  ASSERT_TRUE(fetch("a.txt", {}, 7).has_value());
  // The first lookup carries no version and an empty known hash. Passing 7 fills
  // version.version_id.
  auto requests = volume_.get_file_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].volume().name(), "vol");
  EXPECT_EQ(requests[0].path(), "a.txt");
  EXPECT_FALSE(requests[0].has_version());
  EXPECT_TRUE(requests[0].known_hash().empty());
  ASSERT_TRUE(requests[1].has_version());
  EXPECT_EQ(requests[1].version().version_id(), 7u);
}

TEST_F(DownloadTest, ChunksListedOrCompletingInReverseOrderGiveTheSameBytes) {
  const std::string content = pattern(400);
  volume_.add_chunked("rev.bin", content, 100);
  // Reversing the listed chunks checks that bytes are placed by each chunk's offset, not by its
  // position in the list.
  auto* chunks = volume_.answer_of("rev.bin").mutable_chunked()->mutable_chunks();
  std::reverse(chunks->begin(), chunks->end());
  auto listed = fetch("rev.bin");
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed, content);

  // Each chunk's answer waits for the chunk after it, so they complete last-first.
  volume_.add_chunked("late.bin", content, 100);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> completed;
  // Only chunk URLs for late.bin are held. The offset is parsed from the last path segment up to
  // '?', so ".../late.bin/200?..." gives 200.
  volume_.object_fault = [&](const SentRequest& request) -> std::optional<FakeAnswer> {
    if (request.url.find("chunks/late.bin/") == std::string::npos) return std::nullopt;
    const std::string tail = request.url.substr(request.url.rfind('/') + 1);
    const std::uint64_t offset = std::stoull(tail.substr(0, tail.find('?')));
    std::unique_lock lock(mutex);
    // The chunk at 300 goes first, and every other chunk waits until the chunk 100 bytes past it
    // has finished, so completion runs 300, 200, 100, 0. This needs all four fetches in flight at
    // once, hence chunk_concurrency 4. The 5-second limit turns a stall into a wrong order instead
    // of a hang.
    changed.wait_for(lock, std::chrono::seconds(5), [&] {
      return offset == 300 || (!completed.empty() && completed.back() == offset + 100);
    });
    completed.push_back(offset);
    changed.notify_all();
    return answer(200, content.substr(offset, 100));
  };
  auto late = fetch("late.bin", DownloadConfig{.chunk_concurrency = 4});
  ASSERT_TRUE(late.has_value()) << late.error().to_string();
  EXPECT_EQ(*late, content);
  EXPECT_EQ(completed, (std::vector<std::uint64_t>{300, 200, 100, 0}));
}

TEST_F(DownloadTest, ChunkFetchesStayWithinTheChunkConcurrency) {
  volume_.add_chunked("many.bin", pattern(64 * 12), 64);
  std::atomic<int> in_flight = 0;
  std::atomic<int> peak = 0;
  // Counts requests in flight and raises peak with a compare-exchange loop, which retries only
  // while this request's count is above the stored peak and the exchange fails. The 3 ms sleep
  // makes requests overlap, and returning `std::nullopt` lets the scripted store answer normally.
  volume_.object_fault = [&](const SentRequest&) -> std::optional<FakeAnswer> {
    int now = ++in_flight;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    --in_flight;
    return std::nullopt;
  };
  for (std::size_t limit : {0u, 1u, 3u}) {
    SCOPED_TRACE(limit);
    peak = 0;
    auto bytes = fetch("many.bin", DownloadConfig{.chunk_concurrency = limit});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(*bytes, pattern(64 * 12));
    // A limit of 0 is expected to behave like 1, so the bound checked is max(limit, 1).
    EXPECT_LE(peak.load(), static_cast<int>(std::max<std::size_t>(limit, 1)));
  }
}

TEST_F(DownloadTest, LengthAndHashFailuresAreFinalAndNamed) {
  const std::string content = pattern(300);
  volume_.add_chunked("c.bin", content, 100);
  volume_.add_packed("p.bin", content.substr(0, 50), 100);
  const std::string good_chunk = content.substr(100, 100);
  const std::string bad_chunk = std::string(100, 'X');
  const std::string bad_member = std::string(50, 'Y');
  struct Case {
    std::string name;
    std::string path;
    std::string faulty_url_part;
    FakeAnswer reply;
    VolumeClientError error;
  };
  // With 300 bytes in 100-byte chunks, the faulty part matches only the chunk at offset 100; the
  // packed member is 50 bytes at offset 100. A hash mismatch expects `ConnectCode::data_loss`
  // naming both BLAKE3 hex digests. A wrong length expects a transport error naming both sizes: 60
  // or 105 against 100 for the chunk, and a whole 167-byte pack against 50.
  const Case cases[] = {
      {"corrupted chunk", "c.bin", "chunks/c.bin/100?", answer(200, bad_chunk),
       VolumeClientError::connect(ConnectCode::data_loss,
                                  "download chunk at offset 100 failed hash validation: expected " +
                                      blake3_hex(good_chunk) + ", got " + blake3_hex(bad_chunk))},
      {"short chunk", "c.bin", "chunks/c.bin/100?", answer(200, good_chunk.substr(0, 60)),
       VolumeClientError::transport("download chunk at offset 100 returned 60 bytes, expected 100")},
      {"long chunk", "c.bin", "chunks/c.bin/100?", answer(200, good_chunk + "extra"),
       VolumeClientError::transport("download chunk at offset 100 returned 105 bytes, expected 100")},
      {"corrupted pack member", "p.bin", "packs/p.bin?", answer(206, bad_member),
       VolumeClientError::connect(ConnectCode::data_loss,
                                  "packed range at offset 100 failed hash validation: expected " +
                                      blake3_hex(content.substr(0, 50)) + ", got " + blake3_hex(bad_member))},
      {"whole pack instead of the range", "p.bin", "packs/p.bin?", answer(200, std::string(167, 'p')),
       VolumeClientError::transport("packed range at offset 100 returned 167 bytes, expected 50")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> faulty_requests = 0;
    volume_.object_fault = [&](const SentRequest& request) -> std::optional<FakeAnswer> {
      if (request.url.find(c.faulty_url_part) == std::string::npos) return std::nullopt;
      ++faulty_requests;
      return c.reply;
    };
    // Fetching one chunk at a time keeps the order of requests fixed. The faulty URL must be
    // requested exactly once, because these failures end the download without a retry.
    auto bytes = fetch(c.path, DownloadConfig{.chunk_concurrency = 1});
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), c.error);
    EXPECT_EQ(faulty_requests.load(), 1) << "never retried";
  }
}

TEST_F(DownloadTest, AnEmptyHashIsNotChecked) {
  volume_.add_chunked("c.bin", pattern(200), 100);
  // The second chunk's hash is cleared and 'Z' bytes are served in its place, and they are
  // accepted unchecked. The first chunk is still served as scripted.
  volume_.answer_of("c.bin").mutable_chunked()->mutable_chunks(1)->clear_hash();
  volume_.set_object("chunks/c.bin/100", std::string(100, 'Z'));
  auto bytes = fetch("c.bin");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, pattern(200).substr(0, 100) + std::string(100, 'Z'));

  volume_.add_packed("p.bin", "member", 10);
  // The same holds for a pack member: the stored pack holds 10 filler bytes followed by MEMBER,
  // and the range at offset 10 returns MEMBER even though the scripted content was "member".
  volume_.answer_of("p.bin").mutable_file()->clear_hash();
  volume_.set_object("packs/p.bin", std::string(10, 'p') + "MEMBER");
  auto member = fetch("p.bin");
  ASSERT_TRUE(member.has_value()) << member.error().to_string();
  EXPECT_EQ(*member, "MEMBER");
}

TEST_F(DownloadTest, ARejectedUrlIsRefreshedOnceThroughTheRequestPinnedToTheVersion) {
  const std::string content = pattern(300);
  volume_.add_chunked("c.bin", content, 100);
  volume_.add_packed("p.bin", content.substr(0, 40), 7);
  // Answers only versioned requests, which are the refreshes; the first lookup has no version and
  // falls through to the scripted answer. The refreshed answer keeps the scripted objects but
  // rebuilds each URL through ScriptedVolume::url with 2 as its second argument.
  volume_.get_file_override = [&](const v2::GetFileRequest& request, int) -> std::optional<v2::GetFileResponse> {
    if (!request.has_version()) return std::nullopt;
    // A refresh: fresh signatures for the same objects.
    v2::GetFileResponse fresh = volume_.answer_of(request.path());
    if (fresh.has_chunked()) {
      for (auto& chunk : *fresh.mutable_chunked()->mutable_chunks()) {
        chunk.set_signed_download_uri(ScriptedVolume::url(
            "chunks/" + request.path() + "/" + std::to_string(chunk.offset()), 2));
      }
    } else {
      fresh.mutable_packed()->mutable_pack()->set_signed_download_uri(ScriptedVolume::url("packs/p.bin", 2));
    }
    return fresh;
  };
  // Returns 403 only for URLs ending in ?sig=1 that point at the chunk at offset 200 or at the
  // pack. Each download therefore needs exactly one refresh, for the one failing object.
  volume_.object_fault = [](const SentRequest& request) -> std::optional<FakeAnswer> {
    const bool stale = request.url.ends_with("?sig=1");
    if (stale && (request.url.find("/200?") != std::string::npos || request.url.find("packs/") != std::string::npos)) {
      return answer(403, "<Error>AuthenticationFailed</Error>");
    }
    return std::nullopt;
  };
  for (const auto& [path, expected] : {std::pair{"c.bin", content}, std::pair{"p.bin", content.substr(0, 40)}}) {
    SCOPED_TRACE(path);
    const std::size_t before = volume_.get_file_requests().size();
    // max_chunk_retries 1 allows a single attempt per object, so succeeding after a 403 requires
    // the refresh to sit outside that budget.
    auto bytes = fetch(path, DownloadConfig{.chunk_concurrency = 1, .max_chunk_retries = 1});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(*bytes, expected);
    auto requests = volume_.get_file_requests();
    ASSERT_EQ(requests.size() - before, 2u) << "the lookup and one refresh";
    const v2::GetFileRequest& refresh = requests.back();
    ASSERT_TRUE(refresh.has_version());
    // The refresh is pinned to the version the first answer reported, ScriptedVolume::kVersion,
    // and repeats the path and the volume.
    EXPECT_EQ(refresh.version().version_id(), ScriptedVolume::kVersion);
    EXPECT_EQ(refresh.path(), path);
    EXPECT_EQ(refresh.volume().name(), "vol");
  }
  EXPECT_TRUE(volume_.clock()->pauses().empty()) << "a refresh costs no attempt and no pause";
}

TEST_F(DownloadTest, RefreshAnswersThatDoNotFitEndTheDownload) {
  volume_.add_chunked("c.bin", pattern(300), 100);
  volume_.add_packed("p.bin", "member", 10);
  struct Case {
    std::string path;
    std::function<void(v2::GetFileResponse&)> edit;
    std::string error;
  };
  // Each edit spoils the refreshed answer in one way: chunked content missing its last chunk
  // (offset 200 for 300 bytes in 100-byte chunks), a different content kind, or packed content
  // with no pack. Each edit is expected to end the download with a transport error.
  const Case cases[] = {
      {"c.bin", [](v2::GetFileResponse& a) { a.mutable_chunked()->mutable_chunks()->RemoveLast(); },
       "URL refresh returned no matching chunk at offset 200"},
      {"c.bin", [](v2::GetFileResponse& a) { a.set_inline_data("x"); }, "URL refresh returned non-chunked content"},
      {"p.bin", [](v2::GetFileResponse& a) { a.mutable_chunked(); }, "URL refresh returned non-packed content"},
      {"p.bin", [](v2::GetFileResponse& a) { a.mutable_packed()->clear_pack(); }, "URL refresh returned empty pack"},
  };
  // Every request for the chunk at 200 or for the pack gets 403 whatever its URL, so each of these
  // fetches triggers a refresh.
  volume_.object_fault = [](const SentRequest& request) -> std::optional<FakeAnswer> {
    if (request.url.find("/200?") != std::string::npos || request.url.find("packs/") != std::string::npos) {
      return answer(403);
    }
    return std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The override is replaced for each case and captures c by reference, which stays valid for
    // the fetch in the same iteration.
    volume_.get_file_override = [&](const v2::GetFileRequest& request, int) -> std::optional<v2::GetFileResponse> {
      if (!request.has_version()) return std::nullopt;
      v2::GetFileResponse edited = volume_.answer_of(request.path());
      c.edit(edited);
      return edited;
    };
    auto bytes = fetch(c.path);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), VolumeClientError::transport(c.error));
  }
}

TEST_F(DownloadTest, AnswersWithoutAVersionOrAPackEntryFailBeforeAnyFetch) {
  volume_.add_chunked("c.bin", pattern(300), 100);
  volume_.add_packed("p.bin", "member", 10);
  volume_.add_packed("nopack.bin", "member", 10);
  // Chunked and packed answers without a version expect the same text, which names chunked
  // content. A packed answer without its pack entry fails as well, and none of them may reach the
  // store.
  volume_.answer_of("c.bin").clear_version();
  volume_.answer_of("p.bin").clear_version();
  volume_.answer_of("nopack.bin").mutable_packed()->clear_pack();
  const std::pair<std::string, std::string> cases[] = {
      {"c.bin", "GetFile returned chunked content without a version"},
      {"p.bin", "GetFile returned chunked content without a version"},
      {"nopack.bin", "packed content missing pack entry"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto bytes = fetch(path);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), VolumeClientError::transport(error));
  }
  EXPECT_TRUE(volume_.object_requests().empty());
}

TEST_F(DownloadTest, RangesPastTheLargestOffsetFailBeforeAnyRequest) {
  volume_.add_packed("p.bin", "member", 10);
  // The pack offset is 3 below the u64 maximum, so adding the 6-byte member overflows. The second
  // chunk starts 50 below the maximum, so its 100 bytes overflow too.
  volume_.answer_of("p.bin").mutable_packed()->mutable_pack()->set_offset(~std::uint64_t{0} - 3);
  volume_.add_chunked("c.bin", pattern(200), 100);
  volume_.answer_of("c.bin").mutable_chunked()->mutable_chunks(1)->set_offset(~std::uint64_t{0} - 50);
  const std::pair<std::string, std::string> cases[] = {
      {"p.bin", "packed range overflows u64"},
      {"c.bin", "chunk end overflows usize"},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    auto bytes = fetch(path);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), VolumeClientError::transport(error));
  }
  EXPECT_TRUE(volume_.object_requests().empty());
}

TEST_F(DownloadTest, RateLimitsAndUnavailableAnswersAreCountedAttempts) {
  volume_.add_chunked("c.bin", pattern(100), 100);
  struct Case {
    std::uint16_t status;
    std::size_t max_chunk_retries;
    std::string error;
    std::size_t requests;
  };
  // Every reply is an error carrying Retry-After 1. With 3 allowed attempts, 429 and 503 each use
  // all three, and only the 503 text adds the attempt count. With 0 or 1 allowed, a single request
  // is made.
  const Case cases[] = {
      {429, 3, "download chunk failed: HTTP 429", 3},
      {503, 3, "download chunk failed: HTTP 503 after 3 attempts", 3},
      {500, 0, "download chunk failed: HTTP 500", 1},
      {503, 1, "download chunk failed: HTTP 503 after 1 attempts", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::atomic<std::size_t> requests = 0;
    volume_.object_fault = [&](const SentRequest&) -> std::optional<FakeAnswer> {
      ++requests;
      return answer(c.status, "", {{"Retry-After", "1"}});
    };
    volume_.clock()->clear_pauses();
    auto bytes = fetch("c.bin", DownloadConfig{.max_chunk_retries = c.max_chunk_retries});
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), VolumeClientError::transport(c.error));
    EXPECT_EQ(requests.load(), c.requests);
    // Pauses fall between attempts, so n requests give n-1 pauses. The clock is cleared before
    // each case so that they can be counted.
    EXPECT_EQ(volume_.clock()->pauses().size(), c.requests - 1);
  }
}

TEST_F(DownloadTest, TheFirstFailingChunkEndsTheDownload) {
  volume_.add_chunked("c.bin", pattern(500), 100);
  // With one chunk at a time, the chunk at offset 0 is fetched first. Its 404 ends the download
  // before any later chunk is requested, and the text carries no attempt count.
  volume_.object_fault = [](const SentRequest& request) -> std::optional<FakeAnswer> {
    if (request.url.find("/0?") != std::string::npos) return answer(404, "gone");
    return std::nullopt;
  };
  auto bytes = fetch("c.bin", DownloadConfig{.chunk_concurrency = 1, .max_chunk_retries = 1});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), VolumeClientError::transport("download chunk failed: HTTP 404"));
  EXPECT_EQ(volume_.object_requests().size(), 1u);
}

TEST_F(DownloadTest, ServiceErrorsPassThrough) {
  // missing.txt was never added, so the scripted service answers not_found and the download
  // returns that error unchanged.
  auto bytes = fetch("missing.txt");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), VolumeClientError::connect(ConnectCode::not_found, "file not found"));
}

TEST_F(DownloadTest, AnAnswerWithoutContentGivesEmptyBytes) {
  volume_.add_inline("nothing", "");
  // Clearing the content after adding the file leaves an answer with no content variant, which
  // gives empty bytes instead of an error.
  volume_.answer_of("nothing").clear_content();
  auto bytes = fetch("nothing");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "");
}

TEST_F(DownloadTest, ProgressCountsVerifiedBytes) {
  volume_.add_chunked("c.bin", pattern(250), 100);
  DownloadProgress progress;
  // Progress is passed as a pointer. After 250 bytes in 3 chunks, the whole snapshot is compared.
  auto bytes = download_bytes(volume_.client(), "vol", "c.bin", std::nullopt, {}, cancel_, &progress);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(progress.snapshot(), (DownloadProgressSnapshot{1, 0, 250, 250}));
}

TEST_F(DownloadTest, StartKindAndCompletionAreLogged) {
  vireo::testing::LogCapture capture(common::LogLevel::Debug);
  volume_.add_chunked("c.bin", pattern(250), 100);
  volume_.add_packed("p.txt", "0123456789", 100);
  volume_.add_inline("i.txt", "abc");
  for (const char* path : {"c.bin", "p.txt", "i.txt"}) {
    ASSERT_TRUE(fetch(path, DownloadConfig{.chunk_concurrency = 0}).has_value());
  }
  std::vector<std::string> lines;
  // Only records with target vireo_volume_client are kept. A chunk_concurrency of 0 is logged as
  // 1, and 250 bytes in 100-byte chunks log chunks=3.
  for (const auto& record : capture.records()) {
    if (record.target != "vireo_volume_client") continue;
    lines.push_back(record.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "download start volume=vol path=c.bin chunk_concurrency=1",
                       "download chunked content volume=vol path=c.bin size=250 chunks=3",
                       "download complete volume=vol path=c.bin size=250",
                       "download start volume=vol path=p.txt chunk_concurrency=1",
                       "download packed content volume=vol path=p.txt offset=100 size=10",
                       "download complete volume=vol path=p.txt size=10",
                       "download start volume=vol path=i.txt chunk_concurrency=1",
                       "download inline content volume=vol path=i.txt size=3",
                       "download complete volume=vol path=i.txt size=3",
                   }));
}

TEST_F(DownloadTest, CancellationStopsTheDownload) {
  volume_.add_chunked("c.bin", pattern(500), 100);
  // The first store request cancels the token but still gets its normal answer. With one chunk at
  // a time, no second request is made and the download returns cancelled_error.
  volume_.object_fault = [this](const SentRequest&) -> std::optional<FakeAnswer> {
    cancel_.cancel();
    return std::nullopt;
  };
  auto bytes = fetch("c.bin", DownloadConfig{.chunk_concurrency = 1});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), volume_client::cancelled_error());
  EXPECT_EQ(volume_.object_requests().size(), 1u);
}

}  // namespace
}  // namespace vireo::volume_download
