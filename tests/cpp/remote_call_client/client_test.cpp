// RemoteCallClient against scripted services, with a manual clock injected so backoff waits
// are recorded instead of slept.
#include "remote_call_client/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "../service_auth/auth_test_server.h"
#include "common/manual_clock.h"
#include "remote_call_test_server.h"

namespace vireo::remote_call_client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::AuthTestServer;
using testing::RemoteCallTestServer;

// Each test gets a fresh scripted server, a manual clock and an uncancelled token; the clock is
// handed to the client as its poll clock, so backoff waits are recorded as pauses and not slept.
class ClientTest : public ::testing::Test {
 protected:
  // An empty endpoint is replaced by the scripted server's address. On failure this records a
  // non-fatal failure and returns nullptr; error() is only evaluated when the expectation fails,
  // because gtest builds the streamed message only then.
  std::shared_ptr<RemoteCallClient> connect(RemoteCallClientConfig config = {}) {
    if (config.endpoint.empty()) config.endpoint = server_.endpoint();
    ConnectOptions options;
    options.poll_clock = clock_;
    auto client = RemoteCallClient::connect(std::move(config), token_, std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error().display();
    return client ? *client : nullptr;
  }
  RemoteCallTestServer server_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  common::CancellationToken token_;
};

// Trace: poll 1 is pending with no chunks, so the client waits delay_for(0) = 50ms. Poll 2 is
// still empty, so it waits delay_for(1) = 85ms. Poll 3 is running and brings "a", which resets the
// count with no wait. Poll 4 is completed with "b" and ends the collection.
TEST_F(ClientTest, ResultCollectionWaitsOnlyAfterEmptyPollsOfWaitingCalls) {
  server_.polls = {RemoteCallTestServer::poll(1, {}, "c1"), RemoteCallTestServer::poll(1, {}, "c2"),
                   RemoteCallTestServer::poll(2, {"a"}, "c3"), RemoteCallTestServer::poll(3, {"b"}, "c4")};
  auto client = connect();
  auto chunks = client->get_result_chunks("id-7", token_);
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  EXPECT_EQ(*chunks, (Chunks{"a", "b"}));
  EXPECT_EQ(clock_->pauses(), (std::vector<nanoseconds>{50ms, 85ms}));
  // Each poll sends the previous cursor (the first none).
  std::vector<std::string> cursors;
  // The requests are decoded from the server's record; the first request carries an empty cursor
  // and each later one carries the cursor of the answer before it.
  for (const auto& seen : server_.seen()) {
    vireo::runtime::v1::PollRemoteCallRequest request;
    ASSERT_TRUE(request.ParseFromString(seen.request));
    EXPECT_EQ(request.call_id(), "id-7");
    cursors.push_back(request.cursor());
  }
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "c1", "c2", "c3"}));
}

// Trace: status 0 is empty, so the client waits 50ms. Status 9 is empty, so it waits 85ms. Status
// -2 brings "x", which resets the count. Status 7 is empty, so it waits 50ms again. Completed
// status 3 brings "y" and ends the collection after five requests.
TEST_F(ClientTest, UnspecifiedAndUnknownStatusesArePolledWithBackoff) {
  // Statuses outside pending/running keep the collection going, paced like a running call: an
  // empty answer waits the backoff of its poll count; one that brings chunks resets the count.
  server_.polls = {RemoteCallTestServer::poll(0), RemoteCallTestServer::poll(9), RemoteCallTestServer::poll(-2, {"x"}),
                   RemoteCallTestServer::poll(7), RemoteCallTestServer::poll(3, {"y"})};
  auto client = connect();
  auto chunks = client->get_result_chunks("id", token_);
  ASSERT_TRUE(chunks.has_value()) << chunks.error().display();
  EXPECT_EQ(*chunks, (Chunks{"x", "y"}));
  EXPECT_EQ(clock_->pauses(), (std::vector<nanoseconds>{50ms, 85ms, 50ms}));
  EXPECT_EQ(server_.seen().size(), 5u);
}

TEST_F(ClientTest, CancellationEndsPollingOfAnUnknownStatus) {
  // A server stuck on an unknown status: the collection ends at the first wait that observes the
  // cancellation instead of polling on.
  for (int i = 0; i < 10; ++i) server_.polls.push_back(RemoteCallTestServer::poll(9));
  // The hook runs at every recorded sleep with its ordinal; cancelling during the third leaves
  // three pauses and three requests, and no fourth poll follows.
  clock_->on_sleep([&](std::size_t number, nanoseconds) {
    if (number == 3) token_.cancel();
  });
  auto client = connect();
  auto chunks = client->get_result_chunks("id", token_);
  ASSERT_FALSE(chunks.has_value());
  EXPECT_NE(chunks.error().display().find("operation cancelled"), std::string::npos) << chunks.error().display();
  EXPECT_EQ(clock_->pauses().size(), 3u);  // the third one was cut short by the cancellation
  EXPECT_EQ(server_.seen().size(), 3u);
  EXPECT_EQ(server_.seen().size(), 3u);
}

// Statuses 4 and 5 end the collection with an error even when the final answer carries chunks. A
// failed call reports its first error message, or a default text when it has none. An expired call
// ignores any errors it carries.
TEST_F(ClientTest, FinishedCallsEndCollection) {
  struct Outcome {
    const char* name;
    vireo::runtime::v1::PollRemoteCallResponse last;
    const char* error;
  };
  const Outcome cases[] = {
      {"failed with errors", RemoteCallTestServer::poll(4, {"x"}, "", {"boom", "second"}), "remote call failed: boom"},
      {"failed without errors", RemoteCallTestServer::poll(4), "remote call failed: Remote call failed"},
      {"expired", RemoteCallTestServer::poll(5, {}, "", {"ignored"}),
       "remote call failed: Remote call results have expired"},
  };
  // One client serves all cases. A single scripted answer is enough because the server repeats its
  // last entry.
  auto client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.polls = {c.last};
    auto chunks = client->get_result_chunks("id", token_);
    ASSERT_FALSE(chunks.has_value());
    EXPECT_EQ(chunks.error().display(), c.error);
  }
}

// poll_next_result makes one poll. For a pending or running call with nothing new, it waits
// delay_for(poll_count_in) and increments the count; for example, count 3 waits 50ms × 1.7³ =
// 245.65ms and returns 4. Any chunk or any other status returns count 0 with no wait. This
// includes unspecified and unknown statuses, which get_result_chunks still paces in the test
// above.
TEST_F(ClientTest, PollNextResultPacesAndCounts) {
  struct Case {
    const char* name;
    vireo::runtime::v1::PollRemoteCallResponse response;
    std::uint64_t poll_count_in;
    std::vector<nanoseconds> waits;
    std::uint64_t poll_count_out;
  };
  const Case cases[] = {
      {"running, nothing new", RemoteCallTestServer::poll(2), 3, {245'650'000ns}, 4},
      {"pending, nothing new", RemoteCallTestServer::poll(1), 0, {50ms}, 1},
      {"running with a chunk", RemoteCallTestServer::poll(2, {"x"}), 3, {}, 0},
      {"completed", RemoteCallTestServer::poll(3), 5, {}, 0},
      {"unspecified", RemoteCallTestServer::poll(0), 5, {}, 0},
      {"unknown", RemoteCallTestServer::poll(9), 5, {}, 0},
  };
  auto client = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.polls = {c.response};
    // Each case must see only its own waits.
    clock_->clear_pauses();
    auto result = client->poll_next_result("id", "cur", c.poll_count_in, token_);
    ASSERT_TRUE(result.has_value());
    // The raw status number is passed through unchanged, including unknown values such as 9.
    EXPECT_EQ(result->status.raw(), c.response.status());
    EXPECT_EQ(result->poll_count, c.poll_count_out);
    EXPECT_EQ(clock_->pauses(), c.waits);
  }
}

// poll_next never fails. A transport or status error becomes a result with status 4, no chunks,
// the caller's cursor and poll count echoed back, and the error's display text as the message.
TEST_F(ClientTest, PollNextFoldsErrorsIntoAFailedResult) {
  auto client = connect();  // no polls scripted: the server answers NOT_FOUND
  auto result = client->poll_next("id", "cur-9", 6, token_);
  EXPECT_EQ(result.status.raw(), 4);
  EXPECT_TRUE(result.chunks.empty());
  EXPECT_EQ(result.cursor, "cur-9");
  EXPECT_EQ(result.poll_count, 6u);
  EXPECT_EQ(result.error_message, "gRPC status: status: NotFound, message: \"no such call\", details: b\"\", "
                                  "metadata: MetadataMap { headers: {} }");
}

// The hook holds the call open until the client gives up. The client reports the configured call
// timeout, not the CANCELLED status the server returns afterwards.
TEST_F(ClientTest, CallTimeoutBecomesTimeout) {
  server_.enqueue = [](grpc::ServerContext* context, vireo::runtime::v1::EnqueueRemoteCallResponse*) {
    while (!context->IsCancelled()) std::this_thread::sleep_for(5ms);
    return grpc::Status::CANCELLED;
  };
  RemoteCallClientConfig config;
  config.call_timeout = 100ms;
  auto client = connect(std::move(config));
  auto call_id = client->enqueue("f", "", token_);
  ASSERT_FALSE(call_id.has_value());
  EXPECT_EQ(call_id.error().display(), "call timed out after 100ms");
}

TEST_F(ClientTest, CancellationEndsACallInFlight) {
  server_.enqueue = [](grpc::ServerContext* context, vireo::runtime::v1::EnqueueRemoteCallResponse*) {
    while (!context->IsCancelled()) std::this_thread::sleep_for(5ms);
    return grpc::Status::CANCELLED;
  };
  auto client = connect();
  // Waiting until the server has recorded the request ensures the cancellation lands while the RPC
  // is in flight, not before it starts.
  std::thread canceller([this] {
    while (server_.seen().empty()) std::this_thread::sleep_for(1ms);
    token_.cancel();
  });
  auto call_id = client->enqueue("f", "", token_);
  canceller.join();
  ASSERT_FALSE(call_id.has_value());
  ASSERT_NE(call_id.error().status(), nullptr);
  // A cancelled call keeps its gRPC status, so the code is readable through status().
  EXPECT_EQ(call_id.error().status()->code, 1);  // CANCELLED
}

// Per-call pairs override base metadata of the same key, and among repeated per-call keys the last
// one wins. Keys are folded to lower case. The auth service's working token becomes a Bearer
// authorization unless the caller supplies its own authorization, and the client adds
// x-vireo-server itself.
TEST_F(ClientTest, HeadersCombineBaseAuthAndPerCallPairs) {
  AuthTestServer auth;
  auth.answer({AuthTestServer::token("w1", 4'000'000'000)});
  RemoteCallClientConfig config;
  config.metadata = {{"x-a", "1"}, {"X-Trace", "t"}};
  config.service_auth = ServiceAuthConfig{auth.endpoint(), common::SecretString(std::string_view("ex")), {2}, {}, {}};
  auto client = connect(std::move(config));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->enqueue_with_metadata("f", "in", {{"x-a", "2"}, {"x-b", "1"}, {"x-b", "2"}}, token_));
  ASSERT_TRUE(client->enqueue_with_metadata("f", "in", {{"authorization", "mine"}}, token_));
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Collects every value for a key, so a duplicated header would show up as two entries.
  auto values = [](const RemoteCallTestServer::Headers& headers, const std::string& key) {
    std::vector<std::string> out;
    for (auto [it, end] = headers.equal_range(key); it != end; ++it) out.push_back(it->second);
    return out;
  };
  EXPECT_EQ(values(seen[0].headers, "x-a"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(values(seen[0].headers, "x-b"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(values(seen[0].headers, "x-trace"), (std::vector<std::string>{"t"}));
  EXPECT_EQ(values(seen[0].headers, "authorization"), (std::vector<std::string>{"Bearer w1"}));
  EXPECT_EQ(values(seen[0].headers, "x-vireo-server"), (std::vector<std::string>{"go-api"}));
  EXPECT_EQ(values(seen[1].headers, "authorization"), (std::vector<std::string>{"mine"}));
  // The exchange token went only to the auth service.
  ASSERT_EQ(auth.seen().size(), 1u);
  // The auth request carries the exchange token as a Bearer header.
  EXPECT_EQ(auth.seen()[0].headers.find("authorization")->second, "Bearer ex");
}

// Each case fails at a different step. The auth case uses an endpoint that would be refused, yet
// it reports the auth error, which shows the token exchange runs before the connection. The
// metadata case reaches the live server, which shows keys are validated after connecting. Only
// prefixes are compared because transport error texts vary.
TEST_F(ClientTest, ConnectStepsFailInOrder) {
  AuthTestServer auth;
  auth.answer({grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "nope")});
  struct Case {
    const char* name;
    RemoteCallClientConfig config;
    const char* error_prefix;
  };
  auto with = [](std::string endpoint, bool tls, std::vector<std::pair<std::string, std::string>> metadata,
                 std::optional<std::string> auth_endpoint) {
    RemoteCallClientConfig config;
    config.endpoint = std::move(endpoint);
    config.use_tls = tls;
    config.metadata = std::move(metadata);
    if (auth_endpoint) {
      config.service_auth = ServiceAuthConfig{*auth_endpoint, common::SecretString(std::string_view("ex")), {}, {}, {}};
    }
    return config;
  };
  const std::string refused = "127.0.0.1:1";
  Case cases[] = {
      {"invalid endpoint", with("h h:1", false, {}, std::nullopt), "invalid endpoint URI `http://h h:1`: invalid uri character"},
      {"auth before connect", with(refused, false, {}, auth.endpoint()),
       "service auth error: status: PermissionDenied, message: \"nope\""},
      {"refused connection", with(refused, false, {}, std::nullopt), "transport error: "},
      {"metadata after connect", with(server_.endpoint(), false, {{"bad key", "v"}}, std::nullopt),
       "invalid metadata key `bad key`: invalid gRPC metadata key name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = RemoteCallClient::connect(std::move(c.config), token_);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().display().starts_with(c.error_prefix)) << client.error().display();
  }
}

// The single token answer has a distant expiry, so the refresh loop is left waiting when the
// client is dropped.
TEST_F(ClientTest, DroppingTheClientStopsTokenRefresh) {
  AuthTestServer auth;
  auth.answer({AuthTestServer::token("w", 4'000'000'000)});  // far future: the loop waits for years
  RemoteCallClientConfig config;
  config.service_auth = ServiceAuthConfig{auth.endpoint(), common::SecretString(std::string_view("ex")), {}, {}, {}};
  auto client = connect(std::move(config));
  ASSERT_TRUE(client);
  client.reset();  // joins the refresh thread; a hang here would fail the test by timeout
  // Only the initial exchange reached the auth service, so no refresh ran before shutdown.
  EXPECT_EQ(auth.seen().size(), 1u);
}

}  // namespace
}  // namespace vireo::remote_call_client
