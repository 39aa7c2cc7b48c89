// VolumeClient over the scripted in-process sender: the retry loop, credential renewal and the
// delivery-failure texts, down to the exact bytes of every attempt, without a socket.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/manual_clock.h"
#include "fake_http_sender.h"
#include "volume_client/client.h"

namespace vireo::volume_client {
namespace {

using common::CancellationToken;
using common::SecretString;
using testing::FakeHttpSender;
using testing::answer;
using testing::transport_failure;

testing::FakeAnswer connect_error(std::uint16_t status, std::string_view code, std::string_view message) {
  return answer(status, "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}");
}

class ScriptedClientTest : public ::testing::Test {
 protected:
  VolumeClient make_client(BearerSession session) {
    return VolumeClient("https://volumes.test/api/", std::move(session))
        .clone_with_transport(HttpTransport(sender_))
        .with_clock(clock_);
  }

  std::vector<std::int64_t> pauses() {
    std::vector<std::int64_t> out;
    for (auto pause : clock_->pauses()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    return out;
  }

  std::shared_ptr<FakeHttpSender> sender_ = std::make_shared<FakeHttpSender>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  CancellationToken cancel_;
};

// Four answers are scripted in order, and the client uses each one once. Attempt 1 fails to
// deliver and is followed by a 1000 ms pause. Attempt 2 gets a 401, which triggers a renewal and
// an immediate resend with no pause. That resend gets a 503, followed by a 2000 ms pause. Attempt
// 3 succeeds. The result is four requests but only two pauses.
TEST_F(ScriptedClientTest, RetriesRenewalsAndPausesInterleaveAsScripted) {
  // Attempt 1 is not delivered; attempt 2 is rejected, renewed and resent, and the resend finds
  // the service unavailable; attempt 3 succeeds.
  v2::ListRefsResponse refs;
  refs.add_refs()->set_name("main");
  sender_->script({transport_failure("Connection reset by peer"), connect_error(401, "unauthenticated", "expired"),
                   connect_error(503, "unavailable", "busy"), answer(200, refs.SerializeAsString())});
  std::atomic<int> renewals = 0;
  // The refresher counts its calls and hands out the token "new". The test expects it to run
  // exactly once, for the single 401.
  auto session = BearerSession(SecretString(std::string_view("old"))).with_token_refresher([&] {
    ++renewals;
    return TokenResult(SecretString(std::string_view("new")));
  });
  auto result = make_client(std::move(session)).list_refs("data", cancel_);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_EQ(result->refs_size(), 1);
  EXPECT_EQ(result->refs(0).name(), "main");

  EXPECT_EQ(renewals.load(), 1);
  EXPECT_EQ(pauses(), (std::vector<std::int64_t>{1000, 2000}));
  auto requests = sender_->requests();
  ASSERT_EQ(requests.size(), 4u);
  // The first two requests still carry the old token, because the renewal happens only after the
  // second one is rejected. The resend and the final attempt both carry the new token.
  const std::string authorizations[] = {"Bearer old", "Bearer old", "Bearer new", "Bearer new"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].url, "https://volumes.test/api/vireo.volume.v2.VolumeService/ListRefs");
    EXPECT_EQ(requests[i].header("authorization"), authorizations[i]);
    // Every retry and resend reuses the bytes of the first request rather than building a new one.
    EXPECT_EQ(requests[i].body, requests[0].body) << "every attempt sends the same request";
  }
  v2::ListRefsRequest sent;
  ASSERT_TRUE(sent.ParseFromString(*requests[0].body));
  EXPECT_EQ(sent.volume().name(), "data");
}

// A 200 whose content-type is not "application/proto" counts as a failure. The 20 in the expected
// text is the length of "<html>sign in</html>": 6 for "<html>", 7 for "sign in" and 7 for
// "</html>".
TEST_F(ScriptedClientTest, ASuccessStatusOfTheWrongKindIsAnErrorAndNotRetried) {
  // A captive portal's login page: were it taken for an answer, the empty listing would read as
  // "this volume has no refs".
  sender_->script({answer(200, "<html>sign in</html>", {{"Content-Type", "text/html"}})});
  auto result = make_client(BearerSession(SecretString(std::string_view("t")))).list_refs("vol", cancel_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            VolumeClientError::connect(ConnectCode::unknown, R"(invalid content-type "text/html" in a 200 answer )"
                                                             R"(of 20 bytes; expecting "application/proto")"));
  // This failure is final: there is one request and no pause.
  EXPECT_EQ(sender_->request_count(), 1u);
  EXPECT_TRUE(pauses().empty());
}

TEST_F(ScriptedClientTest, ExhaustedDeliveryFailuresNameTheMethodBodySizeAndLastError) {
  // Three delivery failures use up all three attempts. Only the last failure's text survives into
  // the rewritten error, after the method name and the body size.
  sender_->script({transport_failure("Connection refused"), transport_failure("Connection reset by peer"),
                   transport_failure("Operation timed out after 120000 milliseconds with 0 bytes received")});
  auto result = make_client(BearerSession(SecretString(std::string_view("t")))).list_refs("vol", cancel_);
  ASSERT_FALSE(result.has_value());
  auto requests = sender_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(result.error(),
            VolumeClientError::transport(
                "ListRefs could not be delivered, it failed before any response arrived. Request body was " +
                std::to_string(requests[0].body->size()) +
                " bytes. Original error: Operation timed out after 120000 milliseconds with 0 bytes received"));
  // The retry schedule is the same whether failures are transport errors or unavailable answers:
  // 1000 ms, then 2000 ms.
  EXPECT_EQ(pauses(), (std::vector<std::int64_t>{1000, 2000}));
}

TEST_F(ScriptedClientTest, CancellationWhileAnAnswerIsAwaitedEndsTheCallWithoutRetry) {
  // The responder cancels the token while the request is in flight and then answers 200 with an
  // empty body. The client must report the cancellation and must not decode the answer or try
  // again.
  sender_->respond([this](const testing::SentRequest&) {
    cancel_.cancel();
    return answer(200);
  });
  auto result = make_client(BearerSession(SecretString(std::string_view("t")))).list_refs("vol", cancel_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_connect(ConnectCode::canceled)) << result.error().to_string();
  EXPECT_EQ(sender_->request_count(), 1u);
}

}  // namespace
}  // namespace vireo::volume_client
