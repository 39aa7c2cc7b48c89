// The signed transfer loop over the scripted sender and a manual clock: every row of its failure
// table, the budgets, the pauses (exact, without waiting), the log lines and the shared throttle.
#include "volume_client/signed_transfer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../common/log_capture.h"
#include "common/manual_clock.h"
#include "fake_http_sender.h"
#include "volume_client/retry_delay.h"

namespace vireo::volume_client {
namespace {

using common::CancellationToken;
using testing::FakeAnswer;
using testing::FakeHttpSender;
using testing::answer;
using testing::transport_failure;

// Starting signed URL; a request to kFreshUrl below shows it was sent after a refresh.
constexpr std::string_view kUrl = "https://store.test/ab/abc?sig=1";
constexpr std::string_view kFreshUrl = "https://store.test/ab/abc?sig=2";

FakeAnswer with_retry_after(std::uint16_t status, std::string seconds) {
  return answer(status, "", {{"Retry-After", std::move(seconds)}});
}

// Expected pause after failed attempt n: base 250 ms times n, hashed with the URL the failed
// request used. Attempt 1 lies in 250..312 ms and attempt 2 in 500..625.
std::uint64_t jitter(std::size_t attempt, std::string_view url) {
  return jittered_retry_delay_ms(250 * attempt, url, attempt);
}

class SignedTransferTest : public ::testing::Test {
 protected:
  // The refresh counts its calls in refreshes_ and always hands back kFreshUrl.
  SignedTransfer transfer(std::string label, SignedRequestKind kind, std::size_t max_attempts) {
    SignedTransfer t;
    t.label = std::move(label);
    t.kind = kind;
    t.url = std::string(kUrl);
    t.max_attempts = max_attempts;
    t.refresh = [this](const CancellationToken&) -> std::expected<std::string, VolumeClientError> {
      ++refreshes_;
      return std::string(kFreshUrl);
    };
    return t;
  }

  std::expected<HttpResponse, VolumeClientError> run(SignedTransfer t) {
    // Each run builds a transport over the current sender_ and passes the manual clock, whose
    // pauses are recorded rather than waited out.
    return signed_request_with_retry(HttpTransport(sender_), std::move(t), *clock_, cancel_);
  }

  // Turns the recorded sleeps into whole milliseconds to compare with the tables.
  std::vector<std::uint64_t> pauses() const {
    std::vector<std::uint64_t> out;
    for (auto pause : clock_->pauses()) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    }
    return out;
  }

  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& request : sender_->requests()) out.push_back(request.url);
    return out;
  }

  // Replaced for every table row so each case starts with empty request, pause and refresh
  // records.
  std::shared_ptr<FakeHttpSender> sender_ = std::make_shared<FakeHttpSender>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  CancellationToken cancel_;
  int refreshes_ = 0;
};

// One row per answer pattern of the failure table (no throttle: the rate-limit rows follow).
TEST_F(SignedTransferTest, FailureTableWithoutThrottle) {
  const std::string u(kUrl);
  const std::string f(kFreshUrl);
  struct Case {
    std::string name;
    std::vector<FakeAnswer> script;
    std::size_t max_attempts;
    std::optional<std::string> error;  // absent: success with body "done"
    std::vector<std::string> urls;
    std::vector<std::uint64_t> pauses;
    int refreshes;
  };
  // The first 400, 401 or 403 refreshes and retries at the fresh URL without using an attempt; a
  // second one counts as a failure. Pauses follow counted failures only, keyed by the URL in use,
  // so three 503s give two. 429 without a throttle ignores Retry-After and jitters. Only the
  // repeated-503 error adds the attempt count.
  const Case cases[] = {
      {"first answer succeeds", {answer(200, "done")}, 3, std::nullopt, {u}, {}, 0},
      {"403 refreshed once, no attempt counted", {answer(403), answer(200, "done")}, 1, std::nullopt, {u, f}, {}, 1},
      {"400 and 401 refresh as well", {answer(400), answer(200, "done")}, 1, std::nullopt, {u, f}, {}, 1},
      {"a second 403 counts as a failed attempt",
       {answer(401), answer(403), answer(200, "done")}, 3, std::nullopt, {u, f, f}, {jitter(1, f)}, 1},
      {"a second 403 with no budget left",
       {answer(403), answer(403)}, 1, "download chunk failed: HTTP 403", {u, f}, {}, 1},
      {"503 three times",
       {answer(503), answer(503), answer(503)}, 3, "download chunk failed: HTTP 503 after 3 attempts", {u, u, u},
       {jitter(1, u), jitter(2, u)}, 0},
      {"503 with Retry-After waits what it says",
       {with_retry_after(503, "2"), answer(200, "done")}, 3, std::nullopt, {u, u}, {2000}, 0},
      {"other statuses count attempts",
       {answer(500), answer(404), answer(502)}, 3, "download chunk failed: HTTP 502", {u, u, u},
       {jitter(1, u), jitter(2, u)}, 0},
      {"429 without a throttle is an ordinary failure",
       {with_retry_after(429, "9"), answer(200, "done")}, 3, std::nullopt, {u, u}, {jitter(1, u)}, 0},
      {"max_attempts 0 behaves as 1", {answer(500), answer(200)}, 0, "download chunk failed: HTTP 500", {u}, {}, 0},
      {"delivery failures",
       {transport_failure("Connection reset by peer"), transport_failure("Connection refused"),
        transport_failure("Failed to fetch")},
       3,
       "The browser blocked the object-store request before receiving a response. This is usually caused by "
       "object-store configuration, a browser network policy, or an expired signed URL. Client error: download "
       "chunk failed while trying to download. Original error: Failed to fetch",
       {u, u, u}, {jitter(1, u), jitter(2, u)}, 0},
      {"a delivery failure then success",
       {transport_failure("Connection reset by peer"), answer(200, "done")}, 2, std::nullopt, {u, u},
       {jitter(1, u)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_ = std::make_shared<FakeHttpSender>();
    clock_ = std::make_shared<common::ManualClock>();
    refreshes_ = 0;
    for (const auto& a : c.script) sender_->script({a});
    auto result = run(transfer("download chunk", SignedRequestKind::download, c.max_attempts));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      // Compared whole, so both the transport kind and the exact message must match.
      EXPECT_EQ(result.error(), VolumeClientError::transport(*c.error));
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, "done");
    }
    EXPECT_EQ(urls(), c.urls);
    EXPECT_EQ(pauses(), c.pauses);
    EXPECT_EQ(refreshes_, c.refreshes);
  }
}

TEST_F(SignedTransferTest, JitteredPausesLieInTheirWindows) {
  sender_->script({answer(503), answer(503), answer(503)});
  auto result = run(transfer("upload chunk", SignedRequestKind::upload, 3));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "upload chunk failed: HTTP 503 after 3 attempts");
  auto waits = pauses();
  ASSERT_EQ(waits.size(), 2u);
  // base 250 gives 250..312 (250 + 250/4) and base 500 gives 500..625.
  EXPECT_GE(waits[0], 250u);
  EXPECT_LE(waits[0], 312u);
  EXPECT_GE(waits[1], 500u);
  EXPECT_LE(waits[1], 625u);
}

TEST_F(SignedTransferTest, ARefreshFailureEndsTheTransferWithItsError) {
  // The refresh fails, so no request follows the 403 and its error is returned as is.
  sender_->script({answer(403)});
  auto t = transfer("download pack", SignedRequestKind::download, 3);
  t.refresh = [](const CancellationToken&) -> std::expected<std::string, VolumeClientError> {
    return std::unexpected(VolumeClientError::transport("URL refresh returned empty pack"));
  };
  auto result = run(std::move(t));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VolumeClientError::transport("URL refresh returned empty pack"));
  EXPECT_EQ(sender_->request_count(), 1u);
}

TEST_F(SignedTransferTest, WithoutARefreshOperationARejectedUrlIsAnOrdinaryFailure) {
  sender_->script({answer(403), answer(200, "done")});
  auto t = transfer("download chunk", SignedRequestKind::download, 3);
  // With no refresh, the 403 is handled like a 500: the same URL is retried after the first
  // jittered pause.
  t.refresh = nullptr;
  auto result = run(std::move(t));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(urls(), (std::vector<std::string>{std::string(kUrl), std::string(kUrl)}));
  EXPECT_EQ(pauses(), (std::vector<std::uint64_t>{jitter(1, kUrl)}));
}

TEST_F(SignedTransferTest, RateLimitsBackOffThroughTheThrottleUpToTheBudget) {
  // Nine answers cover the first request plus the eight backoffs allowed before the budget runs
  // out.
  for (int i = 0; i < 9; ++i) sender_->script({answer(429)});
  auto throttle = std::make_shared<Throttle>(clock_, cancel_);
  auto t = transfer("upload chunk", SignedRequestKind::upload, 3);
  t.throttle = throttle;
  t.max_backoffs = 8;
  auto result = run(std::move(t));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VolumeClientError::transport("upload chunk failed: HTTP 429 after 8 rate-limit backoffs"));
  EXPECT_EQ(sender_->request_count(), 9u);
  // Backoffs follow the RPC table, 1 s doubling and capped at 30 s, and none uses the attempt
  // budget of 3.
  EXPECT_EQ(pauses(), (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST_F(SignedTransferTest, RateLimitsCountNoAttemptAndRetryAfterWins) {
  // The 429s pause for their Retry-After without using attempts, and the 500 uses attempt 1 of 2,
  // so the 200 still arrives within budget.
  sender_->script({with_retry_after(429, "5"), answer(500), with_retry_after(429, "1"), answer(200, "done")});
  auto throttle = std::make_shared<Throttle>(clock_, cancel_);
  const std::uint64_t start = clock_->unix_ms_now();
  auto t = transfer("upload pack", SignedRequestKind::upload, 2);
  t.throttle = throttle;
  t.max_backoffs = 8;
  auto result = run(std::move(t));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(pauses(), (std::vector<std::uint64_t>{5000, jitter(1, kUrl), 1000}));
  // The manual clock advances by each pause, so the second 429 arrives at start + 5000 + jitter
  // and sets not-before 1000 ms later.
  EXPECT_EQ(throttle->not_before_ms(), start + 5000 + jitter(1, kUrl) + 1000);
}

TEST_F(SignedTransferTest, ARateLimitOfOneTransferDelaysAnotherSharingTheThrottle) {
  auto throttle = std::make_shared<Throttle>(clock_, cancel_);
  const std::uint64_t start = clock_->unix_ms_now();
  int first_of_a = 0;
  sender_->respond([&first_of_a](const testing::SentRequest& request) {
    // Only A's first request is rate-limited; every other request, including B's, is answered 200.
    if (request.url == kUrl && first_of_a++ == 0) return with_retry_after(429, "5");
    return answer(200, "done");
  });
  std::optional<std::expected<HttpResponse, VolumeClientError>> other;
  std::uint64_t other_sent_at = 0;
  // While transfer A waits out its rate limit, transfer B starts: its first request must wait too.
  clock_->on_sleep([&](std::size_t number, std::chrono::nanoseconds) {
    if (number != 1) return;
    auto b = transfer("upload chunk", SignedRequestKind::upload, 3);
    b.url = "https://store.test/cd/other";
    b.throttle = throttle;
    b.max_backoffs = 8;
    other = run(std::move(b));
    other_sent_at = clock_->unix_ms_now();
  });
  auto a = transfer("upload chunk", SignedRequestKind::upload, 3);
  a.throttle = throttle;
  a.max_backoffs = 8;
  auto result = run(std::move(a));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->has_value());
  // Still start + 5000: B's success leaves the not-before time unchanged.
  EXPECT_EQ(throttle->not_before_ms(), start + 5000);
  EXPECT_GE(other_sent_at, start + 5000);
  EXPECT_EQ(urls(), (std::vector<std::string>{std::string(kUrl), "https://store.test/cd/other", std::string(kUrl)}));
}

TEST_F(SignedTransferTest, CancellationDuringAPauseEndsTheTransfer) {
  sender_->script({answer(500), answer(200)});
  // The first pause cancels the token, so the retry after the 500 is never sent.
  clock_->on_sleep([this](std::size_t, std::chrono::nanoseconds) { cancel_.cancel(); });
  auto result = run(transfer("download chunk", SignedRequestKind::download, 3));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), cancelled_error());
  EXPECT_EQ(sender_->request_count(), 1u);
}

TEST_F(SignedTransferTest, CancellationDuringASendIsNotADeliveryFailure) {
  // Cancelling inside the send turns even the 200 into cancelled_error, with no pause or retry as
  // a delivery failure would get.
  sender_->respond([this](const testing::SentRequest&) {
    cancel_.cancel();
    return answer(200);
  });
  auto result = run(transfer("download chunk", SignedRequestKind::download, 3));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), cancelled_error());
  EXPECT_EQ(sender_->request_count(), 1u);
  EXPECT_TRUE(pauses().empty());
}

TEST_F(SignedTransferTest, UploadsResendTheSameBodyWithTheirHeadersToTheCurrentUrl) {
  sender_->script({answer(403), answer(500), answer(200)});
  auto t = transfer("upload chunk", SignedRequestKind::upload, 3);
  t.url = "https://acct.blob.core.windows.net/c/ab?sig=1";
  t.headers = octet_stream_headers();
  t.body = bytes_body(std::make_shared<const std::string>("chunk bytes"));
  t.refresh = [](const CancellationToken&) -> std::expected<std::string, VolumeClientError> {
    return std::string("https://store.test/ab?sig=2");
  };
  auto result = run(std::move(t));
  ASSERT_TRUE(result.has_value());
  auto requests = sender_->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Headers follow the current URL: the blob URL's first request carries the blob type, and after
  // the refresh to the other host only the octet-stream headers go out.
  EXPECT_EQ(requests[0].headers, (HeaderList{{"content-type", "application/octet-stream"},
                                             {"x-ms-blob-type", "BlockBlob"}}));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, HttpMethod::put);
    EXPECT_EQ(requests[i].body, "chunk bytes");
  }
  EXPECT_EQ(requests[2].headers, octet_stream_headers());
}

TEST_F(SignedTransferTest, SinksTakeTheSuccessfulBodyAndTheirOwnFailuresAreFinal) {
  // The sink writes the body into this five-byte buffer; a shorter body is refused.
  std::string destination(5, '.');
  PositionalBodySink sink{std::span<char>(destination)};
  // A dropped body is a delivery failure (retried); the next answer fills the destination.
  FakeAnswer cut = answer(200, "hello");
  // The body is cut after two bytes, which counts as a delivery failure and is retried.
  cut.cut_after = 2;
  sender_->script({answer(500, "not for the sink"), cut, answer(200, "hello")});
  auto t = transfer("download chunk", SignedRequestKind::download, 3);
  t.sink = &sink;
  auto result = run(t);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(destination, "hello");
  // With a sink, the body lands in the destination and the response body stays empty; the 500's
  // body never reached the sink.
  EXPECT_EQ(result->body, "");

  // A body the sink refuses (too short) ends the transfer at once with the sink's error.
  sender_->script({answer(200, "hel"), answer(200, "hello")});
  // run took a copy, so t starts with a fresh budget; a request count of 4 shows the "hello"
  // scripted after "hel" was never requested.
  auto short_body = run(t);
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error(), VolumeClientError::transport("answer body has 3 bytes, expected 5"));
  EXPECT_EQ(sender_->request_count(), 4u);
}

TEST_F(SignedTransferTest, LogLinesNameTheLabelAndTheNumbers) {
  vireo::testing::LogCapture capture(common::LogLevel::Debug);
  sender_->script({answer(403), answer(503), answer(429), answer(200)});
  auto throttle = std::make_shared<Throttle>(clock_, cancel_);
  auto t = transfer("upload chunk", SignedRequestKind::upload, 3);
  t.body = bytes_body(std::make_shared<const std::string>("12345"));
  t.throttle = throttle;
  t.max_backoffs = 8;
  auto result = run(std::move(t));
  ASSERT_TRUE(result.has_value());
  // Elapsed equals the two pauses on the manual clock: the jittered pause after the 503, keyed by
  // the fresh URL in use since the 403, plus 1000 ms for the 429.
  const std::uint64_t elapsed = jitter(1, kFreshUrl) + 1000;
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.target, "vireo_volume_client::upload");
    lines.push_back(record.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "upload chunk signed URL rejected status=403 refreshing",
                       "upload chunk unavailable attempt=1/3 backoff_ms=" + std::to_string(jitter(1, kFreshUrl)),
                       "upload chunk rate limited status=429 backoff_ms=1000",
                       "upload chunk bytes=5 elapsed_ms=" + std::to_string(elapsed),
                   }));
  auto levels = capture.records();
  // The rejection logs at Warn and the success line with bytes and elapsed at Debug.
  EXPECT_EQ(levels[0].level, common::LogLevel::Warn);
  EXPECT_EQ(levels[3].level, common::LogLevel::Debug);
}

TEST_F(SignedTransferTest, DownloadsLogUnderTheLibraryTargetAndNoSuccessLine) {
  vireo::testing::LogCapture capture(common::LogLevel::Debug);
  sender_->script({answer(403), answer(200)});
  auto result = run(transfer("download chunk", SignedRequestKind::download, 3));
  ASSERT_TRUE(result.has_value());
  auto records = capture.records();
  // A download logs only its rejection, under the plain library target, while uploads use the
  // upload target and add a success line.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "vireo_volume_client");
  EXPECT_EQ(records[0].message, "download chunk signed URL rejected status=403 refreshing");
}

}  // namespace
}  // namespace vireo::volume_client
