// Remote upload sources against the scripted sender: the ranged GET, the deterministic pauses
// between attempts, which answers are retried and which are final, and the exact texts.
#include "volume_upload/remote_read.h"

#include <gtest/gtest.h>

#include "../volume_client/fake_http_sender.h"
#include "common/manual_clock.h"
#include "volume_upload/remote_retry_delay.h"

namespace vireo::volume_upload {
namespace {

using namespace std::chrono_literals;
using volume_client::VolumeClientError;
using volume_client::testing::answer;
using volume_client::testing::FakeAnswer;
using volume_client::testing::FakeHttpSender;
using volume_client::testing::transport_failure;

// The URL carries a query string, and every request must use it unchanged.
constexpr const char* kUrl = "https://store.test/bucket/obj?sig=abc";

// Each fixture gets its own sender and clock. The source is 1000 bytes long, which bounds the
// ranges checked below.
struct RemoteFixture {
  std::shared_ptr<FakeHttpSender> sender = std::make_shared<FakeHttpSender>();
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  UploadSource source{std::make_shared<const RemoteUrlSource>(
      RemoteUrlSource{kUrl, 1000, volume_client::HttpTransport(sender), clock})};
};

// Converts millisecond delays to nanoseconds, the unit the manual clock records.
std::vector<std::chrono::nanoseconds> delays_ms(std::initializer_list<std::uint64_t> values) {
  std::vector<std::chrono::nanoseconds> out;
  for (auto v : values) out.push_back(std::chrono::milliseconds(v));
  return out;
}

TEST(RemoteReadTest, AnswersAreRetriedOrFinalByStatusWithDeterministicPauses) {
  const std::string body(10, 'z');
  // Pauses derive from the URL, offset and attempt number, so each case can predict them: d1
  // before the second attempt and d2 before the third.
  const auto d1 = remote_retry_delay_ms(kUrl, 100, 1);
  const auto d2 = remote_retry_delay_ms(kUrl, 100, 2);
  struct Case {
    std::string name;
    std::vector<FakeAnswer> answers;
    std::optional<std::string> error;  // none: the body comes back
    std::size_t requests;
    std::vector<std::chrono::nanoseconds> pauses;
  };
  // At most three attempts are made. 429, 5xx and transport failures are retried. 400, 401 and 403
  // end at once as likely expiry, and other statuses or a wrong body length also end at once. A
  // 206 or 200 is accepted. After three failures, the last failure's text is reported.
  const std::vector<Case> cases = {
      {"ok at once", {answer(206, body)}, std::nullopt, 1, {}},
      {"503 503 200", {answer(503), answer(503), answer(200, body)}, std::nullopt, 3, delays_ms({d1, d2})},
      {"429 then ok", {answer(429), answer(206, body)}, std::nullopt, 2, delays_ms({d1})},
      {"no answer then ok", {transport_failure("reset"), answer(200, body)}, std::nullopt, 2, delays_ms({d1})},
      {"403 final", {answer(403)}, "remote URL rejected ranged GET with HTTP 403, likely expired", 1, {}},
      {"400 final", {answer(400)}, "remote URL rejected ranged GET with HTTP 400, likely expired", 1, {}},
      {"401 after 500", {answer(500), answer(401)}, "remote URL rejected ranged GET with HTTP 401, likely expired", 2,
       delays_ms({d1})},
      {"404 final", {answer(404)}, "remote ranged GET failed: HTTP 404", 1, {}},
      {"302 final", {answer(302)}, "remote ranged GET failed: HTTP 302", 1, {}},
      {"three 500s", {answer(500), answer(502), answer(599)}, "remote ranged GET failed: HTTP 599", 3,
       delays_ms({d1, d2})},
      {"503 then no answers", {answer(503), transport_failure("reset"), transport_failure("refused")}, "refused", 3,
       delays_ms({d1, d2})},
      {"short body final", {answer(200, "abc")}, "remote range at offset 100 returned 3 bytes, expected 10", 1, {}},
      {"long body final", {answer(200, std::string(11, 'y'))},
       "remote range at offset 100 returned 11 bytes, expected 10", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteFixture f;
    // Each answer is scripted on its own and consumed in order, one per request.
    for (const auto& a : c.answers) f.sender->script({a});
    auto piece = f.source.read_chunk(100, 10, common::CancellationToken());
    if (c.error) {
      ASSERT_FALSE(piece);
      EXPECT_TRUE(piece.error().is_transport());
      EXPECT_EQ(piece.error().message(), *c.error);
    } else {
      ASSERT_TRUE(piece) << piece.error().to_string();
      EXPECT_EQ(piece->view(), body);
    }
    auto requests = f.sender->requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (const auto& request : requests) {
      EXPECT_EQ(request.method, volume_client::HttpMethod::get);
      EXPECT_EQ(request.url, kUrl);
      // The range end is inclusive, so offset 100 with length 10 asks for bytes 100 to 109.
      EXPECT_EQ(request.header("range"), "bytes=100-109");
      EXPECT_EQ(request.headers.size(), 1u);  // no session header goes to the store
      EXPECT_FALSE(request.body);
    }
    EXPECT_EQ(f.clock->pauses(), c.pauses);
  }
}

TEST(RemoteReadTest, PausesFallInTheirWindows) {
  // Offsets from 0 up to 2^40 all keep the first pause within 100–125 ms and the second within
  // 200–250 ms.
  for (std::uint64_t offset : {0ULL, 1ULL, 4'194'304ULL, 1ULL << 40}) {
    EXPECT_GE(remote_retry_delay_ms(kUrl, offset, 1), 100u);
    EXPECT_LE(remote_retry_delay_ms(kUrl, offset, 1), 125u);
    EXPECT_GE(remote_retry_delay_ms(kUrl, offset, 2), 200u);
    EXPECT_LE(remote_retry_delay_ms(kUrl, offset, 2), 250u);
  }
}

TEST(RemoteReadTest, RangesAreCheckedBeforeAnyRequest) {
  RemoteFixture f;
  struct Case {
    std::uint64_t offset, length;
    const char* text;
  };
  const Case cases[] = {
      {0, 1001, "remote read_chunk out of range: 0+1001 > 1000"},
      {1000, 1, "remote read_chunk out of range: 1000+1 > 1000"},
      {2, ~0ULL - 1, "remote range overflows u64"},
  };
  // The third case asks for 2 + (2^64 - 2) bytes, which wraps u64, so it is reported as an
  // overflow rather than as out of range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto piece = f.source.read_chunk(c.offset, c.length, common::CancellationToken());
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error(), VolumeClientError::transport(c.text));
  }
  // The last byte and an empty range at the end are fine; the empty one needs no request.
  f.sender->script({answer(206, "q")});
  auto last = f.source.read_chunk(999, 1, common::CancellationToken());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->view(), "q");
  EXPECT_TRUE(f.source.read_chunk(1000, 0, common::CancellationToken()));
  ASSERT_EQ(f.sender->request_count(), 1u);
  // A one-byte range has equal start and end: bytes=999-999.
  EXPECT_EQ(f.sender->requests()[0].header("range"), "bytes=999-999");
}

TEST(RemoteReadTest, CancellationDuringAPauseEndsTheRead) {
  RemoteFixture f;
  common::CancellationToken cancel;
  // Cancelling from inside the first pause means the read must stop before its second request.
  f.clock->on_sleep([&](std::size_t, std::chrono::nanoseconds) { cancel.cancel(); });
  f.sender->script({answer(503), answer(200, std::string(10, 'z'))});
  auto piece = f.source.read_chunk(0, 10, cancel);
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error(), volume_client::cancelled_error());
  EXPECT_EQ(f.sender->request_count(), 1u);
}

}  // namespace
}  // namespace vireo::volume_upload
