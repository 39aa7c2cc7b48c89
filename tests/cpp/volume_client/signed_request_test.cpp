// Signed-URL requests over the scripted sender: no session headers, any status returned as an
// answer, the Azure upload header, and the limiter shared by transport copies.
#include "volume_client/signed_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fake_http_sender.h"
#include "volume_client/signed_url.h"

namespace vireo::volume_client {
namespace {

using common::CancellationToken;
using testing::FakeHttpSender;
using testing::answer;

// A 403 comes back as a response, not an error, and the request goes out with only the caller's
// range header and no session headers.
TEST(RequestSignedUrlTest, SendsExactlyTheGivenRequestAndReturnsAnyStatusAsAnAnswer) {
  auto sender = std::make_shared<FakeHttpSender>();
  sender->script({answer(403, "<Error>expired</Error>", {{"Retry-After", "7"}})});
  HttpTransport transport(sender);
  CancellationToken cancel;
  auto response = request_signed_url(
      transport, HttpRequest{HttpMethod::get, "https://store.test/ab/abc?sig=1", {{"range", "bytes=100-109"}}},
      cancel);
  ASSERT_TRUE(response.has_value()) << response.error().to_string();
  EXPECT_EQ(response->status, 403);
  EXPECT_EQ(response->body, "<Error>expired</Error>");
  // A Retry-After of 7 seconds appears on the response as 7000 ms.
  EXPECT_EQ(response->retry_after_ms, 7000u);
  auto requests = sender->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, HttpMethod::get);
  EXPECT_EQ(requests[0].url, "https://store.test/ab/abc?sig=1");
  EXPECT_EQ(requests[0].headers, (HeaderList{{"range", "bytes=100-109"}}));
  EXPECT_FALSE(requests[0].body.has_value());
}

TEST(UploadSignedUrlTest, PutsTheBodyWithTheUploadHeaders) {
  struct Case {
    std::string url;
    HeaderList sent;
  };
  // The blob host gets x-ms-blob-type BlockBlob after the content type; the other host gets only
  // the octet-stream header.
  const Case cases[] = {
      {"https://store.test/ab/abc", {{"content-type", "application/octet-stream"}}},
      {"https://acct.blob.core.windows.net/c/ab",
       {{"content-type", "application/octet-stream"}, {"x-ms-blob-type", "BlockBlob"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto sender = std::make_shared<FakeHttpSender>();
    HttpTransport transport(sender);
    CancellationToken cancel;
    auto response = upload_signed_url(transport, c.url, octet_stream_headers(),
                                      bytes_body(std::make_shared<const std::string>("payload")), cancel);
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    auto requests = sender->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, HttpMethod::put);
    EXPECT_EQ(requests[0].headers, c.sent);
    EXPECT_EQ(requests[0].body, "payload");
  }
}

// Requests in flight at once through one transport, measured by a responder that lingers.
std::size_t peak_in_flight(const HttpTransport& transport, FakeHttpSender& sender, std::size_t threads) {
  std::atomic<std::size_t> in_flight = 0;
  std::atomic<std::size_t> peak = 0;
  sender.respond([&](const testing::SentRequest&) {
    std::size_t now = ++in_flight;
    std::size_t seen = peak.load();
    // Raises peak to now. A failed exchange reloads seen, and the loop stops once another thread
    // has stored a peak at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // The 5 ms linger keeps each request in flight long enough for other threads to overlap it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --in_flight;
    return answer(200, "ok");
  });
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      CancellationToken cancel;
      // Three requests per thread, each needing its own permit when a limiter is set.
      for (int i = 0; i < 3; ++i) {
        auto response = request_signed_url(transport, HttpRequest{HttpMethod::get, "https://store.test/x"}, cancel);
        EXPECT_TRUE(response.has_value());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return peak.load();
}

TEST(SignedUrlConcurrencyTest, ZeroAndOneBothAllowOneRequestAtATime) {
  // A concurrency of 0 still gives a capacity of 1, so at most one of the four threads is ever
  // inside a request.
  for (std::size_t n : {0u, 1u}) {
    SCOPED_TRACE(n);
    auto sender = std::make_shared<FakeHttpSender>();
    HttpTransport limited = with_signed_url_concurrency(HttpTransport(sender), n);
    ASSERT_NE(limited.signed_url_limiter(), nullptr);
    EXPECT_EQ(limited.signed_url_limiter()->capacity(), 1u);
    EXPECT_EQ(peak_in_flight(limited, *sender, 4), 1u);
  }
}

TEST(SignedUrlConcurrencyTest, CopiesShareOneLimiterAndTheOriginalStaysUnlimited) {
  auto sender = std::make_shared<FakeHttpSender>();
  HttpTransport plain(sender);
  // The limited transport is a new value: plain keeps no limiter, while copies of the result share
  // one limiter and the same sender.
  HttpTransport limited = with_signed_url_concurrency(plain, 3);
  HttpTransport copy = limited;
  EXPECT_EQ(plain.signed_url_limiter(), nullptr);
  EXPECT_EQ(copy.signed_url_limiter(), limited.signed_url_limiter());
  EXPECT_EQ(copy.sender(), plain.sender());
  // Only an upper bound, since six threads need not all overlap; the limiter caps the peak at 3.
  EXPECT_LE(peak_in_flight(copy, *sender, 6), 3u);
  // A fresh limiter each time: another call does not share the first one's permits.
  EXPECT_NE(with_signed_url_concurrency(limited, 3).signed_url_limiter(), limited.signed_url_limiter());
}

TEST(SignedUrlConcurrencyTest, UnaryCallsTakeNoPermit) {
  auto sender = std::make_shared<FakeHttpSender>();
  HttpTransport limited = with_signed_url_concurrency(HttpTransport(sender), 1);
  // The only permit is held for the rest of the test, so a signed-URL request would wait; the
  // unary call below still gets through.
  auto held = limited.signed_url_limiter()->try_acquire();
  ASSERT_TRUE(held.has_value());
  CancellationToken cancel;
  auto body = limited.connect_unary("https://volumes.test/x", "", {}, cancel);
  EXPECT_TRUE(body.has_value());
}

TEST(SignedUrlConcurrencyTest, AClosedLimiterOrACancelledWaitFailsWithoutSending) {
  auto sender = std::make_shared<FakeHttpSender>();
  HttpTransport limited = with_signed_url_concurrency(HttpTransport(sender), 1);
  const HttpRequest get{HttpMethod::get, "https://store.test/x"};

  // Waiting for the only permit, then cancelled.
  auto held = limited.signed_url_limiter()->try_acquire();
  CancellationToken cancel;
  std::thread canceller([&] {
    while (limited.signed_url_limiter()->waiting() == 0) std::this_thread::yield();
    cancel.cancel();
  });
  auto cancelled = request_signed_url(limited, get, cancel);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), cancelled_error());

  // Dropping held returns the permit; once closed, the limiter fails the request even though a
  // permit is free.
  held.reset();
  limited.signed_url_limiter()->close();
  CancellationToken fresh;
  auto closed = request_signed_url(limited, get, fresh);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), VolumeClientError::transport("signed URL limiter closed"));
  // Neither the cancelled nor the closed request reached the sender.
  EXPECT_EQ(sender->request_count(), 0u);
}

}  // namespace
}  // namespace vireo::volume_client
