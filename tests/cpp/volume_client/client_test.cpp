// VolumeClient against a scripted loopback service: URLs, retries, credentials, stale ids and
// the request each catalogue operation sends.
#include "volume_client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "../common/log_capture.h"
#include "common/logging.h"
#include "common/manual_clock.h"
#include "loopback_http_server.h"
#include "volume_client/version_choice.h"

namespace vireo::volume_client {
namespace {

// secret is shorthand for wrapping plain text as a SecretString credential.
common::SecretString secret(std::string_view text) { return common::SecretString(text); }

using common::CancellationToken;
using common::SecretString;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::reset_reply;

// ok builds a successful Connect unary answer whose body is the serialized message, tagged with
// the content-type the client requires on a 200.
ScriptedReply ok(const google::protobuf::MessageLite& message) {
  return ScriptedReply{200, {{"content-type", "application/proto"}}, message.SerializeAsString()};
}

// An empty application/proto body parses as a message with every field at its default, so ok()
// fits any response type.
ScriptedReply ok() { return ScriptedReply{200, {{"content-type", "application/proto"}}, ""}; }

// connect_error builds an error answer as JSON of the form {"code":..., "message":...}. The code
// and message are pasted in as they are, so they must not contain characters that need JSON
// escaping.
ScriptedReply connect_error(int status, std::string_view code, std::string_view message) {
  return ScriptedReply{status,
                       {{"content-type", "application/json"}},
                       "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}"};
}

// A volume service that answers from a queue of scripted replies, then from a default responder.
class FakeService {
 public:
  // Scripted replies are consumed first, in FIFO order, under the mutex. The lock is released
  // before the responder is called. This lets a responder block, as the latch test does, without
  // stalling other handler threads. Once the queue is empty, the responder answers if one is set,
  // and otherwise ok() does.
  FakeService()
      : server_([this](const RecordedRequest& request) {
          {
            std::lock_guard lock(mutex_);
            if (!queue_.empty()) {
              ScriptedReply reply = std::move(queue_.front());
              queue_.pop_front();
              return reply;
            }
          }
          return responder_ ? responder_(request) : ok();
        }) {}

  // Appends to the queue, so calling script several times behaves like one call with all the
  // replies in order.
  void script(std::initializer_list<ScriptedReply> replies) {
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), replies.begin(), replies.end());
  }
  // Set before any request is sent.
  void respond(std::function<ScriptedReply(const RecordedRequest&)> responder) { responder_ = std::move(responder); }

  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  std::deque<ScriptedReply> queue_;
  std::function<ScriptedReply(const RecordedRequest&)> responder_;
  LoopbackHttpServer server_;  // last: stops before the members its handler uses
};

// A manual clock: the retry loop's pauses are recorded instead of waited through.
struct RecordingClock {
  // The clock is shared with every client built through with_clock, so pauses taken by any of
  // those clients are recorded here.
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();

  // The pauses so far, in milliseconds (the retry loop pauses whole milliseconds).
  std::vector<std::int64_t> recorded() const {
    std::vector<std::int64_t> out;
    for (auto pause : clock->pauses()) {
      // Each pause must be a whole number of milliseconds; otherwise the truncating conversion
      // below would hide a fraction.
      EXPECT_EQ(pause % std::chrono::milliseconds(1), std::chrono::nanoseconds::zero());
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    }
    return out;
  }
};

// The volume client's log records, at every level.
class ClientLogs {
 public:
  std::vector<vireo::testing::LogCapture::Record> records() const { return capture_.records(); }
  // A record matches only when the level, the exact message text and the client's log target are
  // all equal; messages from other targets are ignored.
  bool contains(common::LogLevel level, std::string_view message) const {
    for (const auto& r : records()) {
      if (r.level == level && r.message == message && r.target == "vireo_volume_client::client") return true;
    }
    return false;
  }

 private:
  // Capturing from Trace upward means Debug and Warn records are both seen.
  vireo::testing::LogCapture capture_{common::LogLevel::Trace};
};

// A parse failure is reported through EXPECT, but the message, possibly only partly filled, is
// still returned so the test can go on.
template <class T>
T decode(const std::string& body) {
  T message;
  EXPECT_TRUE(message.ParseFromString(body));
  return message;
}

// The id defaults to empty, so ref(name) is the by-name reference the client sends when it has no
// cached id.
v2::VolumeRef ref(std::string_view name, std::string_view id = "") {
  v2::VolumeRef r;
  r.set_name(std::string(name));
  r.set_volume_id(std::string(id));
  return r;
}

class VolumeClientTest : public ::testing::Test {
 protected:
  // Appends the suffix to the loopback URL and sets the x-vireo-server session header. The
  // client's pauses go to the fixture's recording clock.
  VolumeClient make_client(std::string endpoint_suffix = "") {
    BearerSession session(secret("tok"));
    session.set_vireo_server("go-api");
    return VolumeClient(service_.url() + endpoint_suffix, std::move(session)).with_clock(clock_.clock);
  }

  FakeService service_;
  RecordingClock clock_;
  CancellationToken cancel_;
};

// Any number of trailing slashes is stripped when building method URLs, while endpoint() returns
// the text exactly as given. For example, "/api///" still yields the method path
// "/api/vireo.volume.v2.VolumeService/GetFile".
TEST_F(VolumeClientTest, UrlsDropEveryTrailingSlashOfTheEndpoint) {
  const std::string_view suffixes[] = {"/api", "/api/", "/api//", "/api///"};
  for (std::string_view suffix : suffixes) {
    SCOPED_TRACE(suffix);
    VolumeClient client = make_client(std::string(suffix));
    EXPECT_EQ(client.endpoint(), service_.url() + std::string(suffix)) << "kept as given";
    EXPECT_EQ(client.method_url("GetFile"), service_.url() + "/api/vireo.volume.v2.VolumeService/GetFile");
    ASSERT_TRUE(client.list_refs("v", cancel_));
  }
  // Each of the four suffixes must reach the same server path.
  for (const auto& request : service_.requests()) {
    EXPECT_EQ(request.target, "/api/vireo.volume.v2.VolumeService/ListRefs");
  }
  // With a bare "/" suffix, the whole suffix is stripped, and the service path follows the origin
  // directly.
  EXPECT_EQ(make_client("/").method_url("ListVolumes"), service_.url() + "/vireo.volume.v2.VolumeService/ListVolumes");
  EXPECT_EQ(make_client("/").endpoint_url("/v1/who-am-i"), service_.url() + "/v1/who-am-i");
}

// Checks header order: the Connect headers come first, then authorization, then the session's env
// id, server and extra headers in that order. Host, Accept and Content-Length are dropped from the
// comparison.
TEST_F(VolumeClientTest, EveryCallCarriesTheSessionHeadersAfterTheConnectHeaders) {
  BearerSession session(secret("tok"));
  session.set_env_id("env-9");
  session.set_vireo_server("go-api");
  session.add_extra_header("x-extra", "e");
  VolumeClient client(service_.url(), std::move(session));
  ASSERT_TRUE(client.list_volumes(std::nullopt, std::nullopt, std::nullopt, std::nullopt, cancel_));
  auto request = service_.requests().at(0);
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    if (name != "Host" && name != "Accept" && name != "Content-Length") names.push_back(name);
  }
  const std::vector<std::string> expected = {"content-type", "connect-protocol-version", "authorization",
                                             "x-vireo-env-id", "x-vireo-server", "x-extra"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(request.header("authorization"), "Bearer tok");
  EXPECT_EQ(request.header("x-vireo-env-id"), "env-9");
  EXPECT_EQ(request.header("x-vireo-server"), "go-api");
}

// Each case gives the expected number of requests, the pauses in milliseconds, and the error kind
// and code for a failing case. The code is compared only when the kind is connect.
struct RetryCase {
  std::string_view name;
  std::vector<ScriptedReply> replies;
  std::size_t requests;
  std::vector<std::int64_t> pauses;
  bool succeeds;
  VolumeClientError::Kind kind = VolumeClientError::Kind::connect;
  ConnectCode code = ConnectCode::unknown;
};

// The client makes at most three attempts, pausing 1000 ms after the first and 2000 ms after the
// second. Unavailable answers, HTTP 429 and connection resets are retried. Internal errors,
// not-found errors and bodies that fail to parse end the call at once. The undecodable body
// declares a length-delimited field of 9 bytes and then ends, so parsing fails.
TEST_F(VolumeClientTest, RetriesUnavailableAndTransportFailuresAfterOneAndTwoSeconds) {
  const ScriptedReply unavailable = connect_error(503, "unavailable", "busy");
  const ScriptedReply reset = reset_reply();
  const RetryCase cases[] = {
      {"unavailable then ok", {unavailable, ok()}, 2, {1000}, true},
      {"three unavailable", {unavailable, unavailable, unavailable}, 3, {1000, 2000}, false,
       VolumeClientError::Kind::connect, ConnectCode::unavailable},
      {"429 maps to unavailable and is retried", {ScriptedReply{429, {}, ""}, ok()}, 2, {1000}, true},
      {"resets then ok", {reset, reset, ok()}, 3, {1000, 2000}, true},
      {"three resets", {reset, reset, reset}, 3, {1000, 2000}, false, VolumeClientError::Kind::transport},
      {"internal is not retried", {connect_error(500, "internal", "boom")}, 1, {}, false,
       VolumeClientError::Kind::connect, ConnectCode::internal},
      {"not found is not retried", {connect_error(404, "not_found", "x")}, 1, {}, false,
       VolumeClientError::Kind::connect, ConnectCode::not_found},
      {"undecodable body is not retried",
       {ScriptedReply{200, {{"content-type", "application/proto"}}, std::string("\x0a\x09", 2)}}, 1, {}, false,
       VolumeClientError::Kind::decoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service and clock per case keep request counts and pauses from leaking between
    // cases.
    FakeService service;
    RecordingClock clock;
    for (const auto& reply : c.replies) service.script({reply});
    VolumeClient client = VolumeClient(service.url(), BearerSession(secret("t"))).with_clock(clock.clock);
    auto result = client.list_volumes(std::nullopt, std::nullopt, std::nullopt, std::nullopt, cancel_);
    EXPECT_EQ(service.requests().size(), c.requests);
    EXPECT_EQ(clock.recorded(), c.pauses);
    ASSERT_EQ(result.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(result.error().kind(), c.kind);
      if (c.kind == VolumeClientError::Kind::connect) {
        EXPECT_EQ(result.error().code(), c.code);
      }
    }
  }
}

// 7 is the encoded size of a ListRefsRequest naming volume "vol", the same figure the start log
// reports as request_bytes=7.
TEST_F(VolumeClientTest, DeliveryFailuresAreRewrittenWithMethodAndBodySize) {
  service_.script({reset_reply(), reset_reply(), reset_reply()});
  VolumeClient client = make_client();
  auto result = client.list_refs("vol", cancel_);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is_transport());
  const std::string prefix =
      "ListRefs could not be delivered, it failed before any response arrived. Request body was 7 bytes. "
      "Original error: ";
  EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
  // The prefix must be followed by a non-empty original error from the reset connection.
  EXPECT_GT(result.error().message().size(), prefix.size());
}

// rpc_transport_error rewrites only transport errors. A "TypeError: Failed to fetch" message gets
// the browser wording; any other transport text gets the plain wording. Connect, encoding and
// decoding errors come back unchanged.
TEST(RpcTransportErrorTest, Rewrites) {
  struct Case {
    std::string_view name;
    VolumeClientError error;
    VolumeClientError expected;
  };
  const Case cases[] = {
      {"plain transport failure", VolumeClientError::transport("connection reset"),
       VolumeClientError::transport("GetFile could not be delivered, it failed before any response arrived. "
                                    "Request body was 12 bytes. Original error: connection reset")},
      {"browser failure", VolumeClientError::transport("TypeError: Failed to fetch"),
       VolumeClientError::transport(
           "GetFile could not be delivered, the browser timed out the request before any response arrived. "
           "Check browser logs for the underlying error (e.g., TLS, proxy, or request size). Request body was "
           "12 bytes. Original error: TypeError: Failed to fetch")},
      {"connect unchanged", VolumeClientError::connect(ConnectCode::internal, "x"),
       VolumeClientError::connect(ConnectCode::internal, "x")},
      {"encoding unchanged", VolumeClientError::encoding("x"), VolumeClientError::encoding("x")},
      {"decoding unchanged", VolumeClientError::decoding("x"), VolumeClientError::decoding("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rpc_transport_error("GetFile", 12, c.error), c.expected);
  }
}

// Without a refresher, a 401 is returned as the final error after a single request, with no pause.
TEST_F(VolumeClientTest, UnauthenticatedWithoutRefresherIsFinal) {
  service_.respond([](const RecordedRequest&) { return connect_error(401, "unauthenticated", "expired"); });
  auto result = make_client().list_refs("v", cancel_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VolumeClientError::connect(ConnectCode::unauthenticated, "expired"));
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_TRUE(clock_.recorded().empty());
}

// The first call sends "old", is rejected, renews, and succeeds with "new", for two requests. The
// second call starts directly with "new". The total is three requests and one refresher call, and
// renewal resends take no pause.
TEST_F(VolumeClientTest, UnauthenticatedRefreshesOnceAndResends) {
  service_.respond([](const RecordedRequest& request) {
    return request.header("authorization") == "Bearer new" ? ok() : connect_error(401, "unauthenticated", "old");
  });
  std::atomic<int> calls = 0;
  auto session = BearerSession(secret("old")).with_token_refresher([&] {
    ++calls;
    return TokenResult(secret("new"));
  });
  VolumeClient client = VolumeClient(service_.url(), std::move(session)).with_clock(clock_.clock);
  ASSERT_TRUE(client.list_refs("v", cancel_));
  ASSERT_TRUE(client.list_refs("v", cancel_));
  EXPECT_EQ(calls.load(), 1);
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer old");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer new");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer new");
  EXPECT_TRUE(clock_.recorded().empty());
}

// The renewed token is also rejected, but the client renews at most once per call. The second 401
// is returned after exactly two requests.
TEST_F(VolumeClientTest, RejectionAfterRenewalIsReturnedWithoutFurtherRenewals) {
  service_.respond([](const RecordedRequest&) { return connect_error(401, "unauthenticated", "never"); });
  std::atomic<int> calls = 0;
  auto session = BearerSession(secret("old")).with_token_refresher([&] {
    return TokenResult(secret("new" + std::to_string(++calls)));
  });
  auto result = VolumeClient(service_.url(), std::move(session)).with_clock(clock_.clock).list_refs("v", cancel_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_connect(ConnectCode::unauthenticated));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(service_.requests().size(), 2u);
}

// Every request that carries the old token waits on the latch until all six have arrived. This
// relies on the server handling the six requests concurrently, and it guarantees that all
// rejections overlap. Even so, the refresher runs once, and every caller resends with "new",
// giving twelve requests in all.
TEST_F(VolumeClientTest, BurstOfConcurrentRejectionsCallsTheRefresherOnce) {
  constexpr int kCallers = 6;
  // Hold every answer to the old token until all callers have been rejected together.
  std::latch all_arrived(kCallers);
  service_.respond([&](const RecordedRequest& request) {
    if (request.header("authorization") == "Bearer new") return ok();
    all_arrived.count_down();
    all_arrived.wait();
    return connect_error(401, "unauthenticated", "expired");
  });
  std::atomic<int> calls = 0;
  auto session = BearerSession(secret("old")).with_token_refresher([&] {
    ++calls;
    return TokenResult(secret("new"));
  });
  VolumeClient client = VolumeClient(service_.url(), std::move(session)).with_clock(clock_.clock);
  std::atomic<int> succeeded = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // Each thread calls through its own copy of the client. A single refresher call means the
    // copies share the renewed token.
    threads.emplace_back([&, copy = client] {
      CancellationToken cancel;
      if (copy.list_refs("v", cancel)) ++succeeded;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(succeeded.load(), kCallers);
  EXPECT_EQ(service_.requests().size(), 2u * kCallers);
}

// A refresher that returns an empty token, or that returns an error, ends the call with that error
// after one request and no pause. The session's token stays "old".
TEST_F(VolumeClientTest, RefresherFailuresEndTheCallUnchanged) {
  struct Case {
    std::string_view name;
    TokenResult refreshed;
    std::string shown;
  };
  const Case cases[] = {
      {"empty token", secret(""), "transport error: token refresher returned an empty token"},
      {"refresher error", std::unexpected(VolumeClientError::transport("token refresher failed: TypeError: 42")),
       "transport error: token refresher failed: TypeError: 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.respond([](const RecordedRequest&) { return connect_error(401, "unauthenticated", "expired"); });
    RecordingClock clock;
    int calls = 0;
    auto session = BearerSession(secret("old")).with_token_refresher([&] {
      ++calls;
      // Each call returns a copy of the case's result, so every case can run independently.
      return c.refreshed;
    });
    VolumeClient client = VolumeClient(service.url(), session).with_clock(clock.clock);
    auto result = client.list_refs("v", cancel_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.shown);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_TRUE(clock.recorded().empty());
    EXPECT_EQ(authorization_header(session.headers()), "Bearer old");
  }
}

// --- Volume ids ----------------------------------------------------------------------------------

TEST_F(VolumeClientTest, VolumeIdCacheBasics) {
  // A cache entry with an empty name or an empty id is ignored, and a later id replaces an earlier
  // one for the same name. The copy from clone_with_transport shares both the id cache and the
  // commit author cell, so the copy's eviction is seen by the original.
  VolumeClient client = make_client();
  EXPECT_EQ(client.volume_ref("v").SerializeAsString(), ref("v").SerializeAsString());
  client.cache_volume_id("", "id");
  client.cache_volume_id("v", "");
  EXPECT_EQ(client.volume_ids()->size(), 0u);
  client.cache_volume_id("v", "id-1");
  client.cache_volume_id("v", "id-2");
  EXPECT_EQ(client.volume_ref("v").volume_id(), "id-2");
  VolumeClient copy = client.clone_with_transport(HttpTransport());
  EXPECT_EQ(copy.volume_ref("v").volume_id(), "id-2") << "copies share the cache";
  copy.evict_volume_id("v");
  EXPECT_EQ(client.volume_ref("v").volume_id(), "");
  EXPECT_EQ(copy.commit_author_cell(), client.commit_author_cell());
}

// retries_by_name is true for reads, which after a not-found evict the cached id and resend by
// name. Writes also evict the id, but they return the not-found error.
struct StaleCase {
  std::string_view name;
  std::function<bool(const VolumeClient&, const CancellationToken&)> call;
  bool retries_by_name;
};

const StaleCase kStaleCases[] = {
    {"get_volume", [](const VolumeClient& c, const CancellationToken& t) {
       return c.get_volume("vol", std::nullopt, std::nullopt, t).has_value(); }, true},
    {"list_volume_versions", [](const VolumeClient& c, const CancellationToken& t) {
       return c.list_volume_versions("vol", std::nullopt, std::nullopt, std::nullopt, t).has_value(); }, true},
    {"list_files", [](const VolumeClient& c, const CancellationToken& t) {
       v2::ListFilesRequest request;
       *request.mutable_volume() = c.volume_ref("vol");
       return c.list_files(request, t).has_value(); }, true},
    {"list_refs", [](const VolumeClient& c, const CancellationToken& t) {
       return c.list_refs("vol", t).has_value(); }, true},
    {"get_commit_status", [](const VolumeClient& c, const CancellationToken& t) {
       return c.get_commit_status("vol", "commit", t).has_value(); }, true},
    {"delete_volume", [](const VolumeClient& c, const CancellationToken& t) {
       return c.delete_volume("vol", t).has_value(); }, false},
    {"create_ref", [](const VolumeClient& c, const CancellationToken& t) {
       return c.create_ref("vol", "fork", 3, t).has_value(); }, false},
    {"delete_ref", [](const VolumeClient& c, const CancellationToken& t) {
       return c.delete_ref("vol", "fork", t).has_value(); }, false},
};

// The volume reference of a recorded request (field 1 of every request used here).
v2::VolumeRef sent_ref(const RecordedRequest& request) {
  return decode<v2::ListRefsRequest>(request.body).volume();
}

// Only the first reply is a not-found; any later request gets the default ok(), so a by-name retry
// succeeds.
TEST(VolumeClientStaleIdTest, NotFoundWithCachedIdEvictsAndRetriesReadsByName) {
  for (const auto& c : kStaleCases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.script({connect_error(404, "not_found", "stale")});
    VolumeClient client(service.url(), BearerSession(secret("t")));
    client.cache_volume_id("vol", "id-old");
    CancellationToken cancel;
    bool succeeded = c.call(client, cancel);
    EXPECT_EQ(succeeded, c.retries_by_name);
    EXPECT_EQ(client.volume_ref("vol").volume_id(), "") << "the stale id is evicted";
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), c.retries_by_name ? 2u : 1u);
    // The first request carries the cached id; the by-name retry carries only the name.
    EXPECT_EQ(sent_ref(requests[0]).SerializeAsString(), ref("vol", "id-old").SerializeAsString());
    if (c.retries_by_name) {
      EXPECT_EQ(sent_ref(requests[1]).SerializeAsString(), ref("vol").SerializeAsString());
    }
  }
}

// The by-name retry happens only once. Its own not-found is returned as is, after exactly two
// requests.
TEST(VolumeClientStaleIdTest, SecondNotFoundIsReturned) {
  FakeService service;
  service.respond([](const RecordedRequest&) { return connect_error(404, "not_found", "gone"); });
  VolumeClient client(service.url(), BearerSession(secret("t")));
  client.cache_volume_id("vol", "id-old");
  CancellationToken cancel;
  auto result = client.list_refs("vol", cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VolumeClientError::connect(ConnectCode::not_found, "gone"));
  EXPECT_EQ(service.requests().size(), 2u);
}

// A cached id for a different volume neither triggers a retry nor is evicted by the not-found.
TEST(VolumeClientStaleIdTest, NotFoundWithoutIdIsReturnedDirectly) {
  FakeService service;
  service.respond([](const RecordedRequest&) { return connect_error(404, "not_found", "gone"); });
  VolumeClient client(service.url(), BearerSession(secret("t")));
  client.cache_volume_id("other", "id-other");
  CancellationToken cancel;
  auto result = client.list_refs("vol", cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_connect(ConnectCode::not_found));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(client.volume_ref("other").volume_id(), "id-other");
}

// The stale-id retry is logged at Warn with the method name and the volume name.
TEST(VolumeClientStaleIdTest, StaleIdRetryIsLogged) {
  ClientLogs logs;
  FakeService service;
  service.script({connect_error(404, "not_found", "stale")});
  VolumeClient client(service.url(), BearerSession(secret("t")));
  client.cache_volume_id("vol", "id-old");
  CancellationToken cancel;
  ASSERT_TRUE(client.list_refs("vol", cancel));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn,
                            "rpc ListRefs not found with cached volume_id volume=vol, retrying by name"));
}

// --- Cache effects --------------------------------------------------------------------------------

TEST_F(VolumeClientTest, ResponsesThatNameAVolumeFillTheCache) {
  VolumeClient client = make_client();

  v2::CreateVolumeResponse created;
  created.mutable_volume()->set_volume_id("id-created");
  created.mutable_volume()->set_name("a");
  service_.script({ok(created)});
  ASSERT_TRUE(client.create_volume("a", v2::VOLUME_KIND_UNSPECIFIED, cancel_));
  EXPECT_EQ(client.volume_ref("a").volume_id(), "id-created");

  v2::GetVolumeResponse got;
  got.mutable_volume()->set_volume_id("id-got");
  service_.script({ok(got)});
  ASSERT_TRUE(client.get_volume("b", std::nullopt, std::nullopt, cancel_));
  EXPECT_EQ(client.volume_ref("b").volume_id(), "id-got");

  v2::GetCommitStatusResponse status;
  *status.mutable_status()->mutable_volume() = ref("c", "id-status");
  service_.script({ok(status)});
  ASSERT_TRUE(client.get_commit_status("c", "commit-1", cancel_));
  EXPECT_EQ(client.volume_ref("c").volume_id(), "id-status");

  // Answers without a volume leave the cache alone.
  service_.script({ok(), ok()});
  ASSERT_TRUE(client.create_volume("d", v2::VOLUME_KIND_UNSPECIFIED, cancel_));
  ASSERT_TRUE(client.get_volume("a", std::nullopt, std::nullopt, cancel_));
  EXPECT_EQ(client.volume_ref("d").volume_id(), "");
  EXPECT_EQ(client.volume_ref("a").volume_id(), "id-created");
}

// The cached id is evicted after a successful delete and also after a permission_denied failure.
TEST_F(VolumeClientTest, DeleteVolumeEvictsWhateverTheOutcome) {
  VolumeClient client = make_client();
  client.cache_volume_id("a", "id-a");
  ASSERT_TRUE(client.delete_volume("a", cancel_));
  EXPECT_EQ(client.volume_ref("a").volume_id(), "");

  client.cache_volume_id("b", "id-b");
  service_.script({connect_error(403, "permission_denied", "no")});
  EXPECT_FALSE(client.delete_volume("b", cancel_));
  EXPECT_EQ(client.volume_ref("b").volume_id(), "");
}

// --- Requests each operation sends ----------------------------------------------------------------

struct RequestCase {
  std::string_view name;
  std::string_view method;
  std::function<bool(const VolumeClient&, const CancellationToken&)> call;
  std::function<std::string()> expected_body;
};

// Each call's serialized body must equal the expected message byte for byte. get_volume adds a
// version selector only when exactly one of version id and ref is given; version id 0 still counts
// as given. create_ref from version 0 yields a body without from_version_id, while 42 is sent. The
// one-level list_files drops the selector when both choices are given, and its empty path is left
// out.
TEST_F(VolumeClientTest, EachOperationSendsItsRequestFields) {
  const RequestCase cases[] = {
      {"create_volume", "CreateVolume",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.create_volume("vol", v2::VOLUME_KIND_SOURCE_CODE, t).has_value(); },
       [] { v2::CreateVolumeRequest r; r.set_name("vol"); r.set_volume_kind(v2::VOLUME_KIND_SOURCE_CODE);
            return r.SerializeAsString(); }},
      {"get_volume by version id", "GetVolume",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.get_volume("vol", 0, std::nullopt, t).has_value(); },
       [] { v2::GetVolumeRequest r; *r.mutable_volume() = ref("vol"); r.mutable_version()->set_version_id(0);
            return r.SerializeAsString(); }},
      {"get_volume by ref", "GetVolume",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.get_volume("vol", std::nullopt, "main", t).has_value(); },
       [] { v2::GetVolumeRequest r; *r.mutable_volume() = ref("vol"); r.mutable_version()->set_ref("main");
            return r.SerializeAsString(); }},
      {"get_volume with both: no selector", "GetVolume",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.get_volume("vol", 7, "main", t).has_value(); },
       [] { v2::GetVolumeRequest r; *r.mutable_volume() = ref("vol"); return r.SerializeAsString(); }},
      {"get_volume with neither: no selector", "GetVolume",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.get_volume("vol", std::nullopt, std::nullopt, t).has_value(); },
       [] { v2::GetVolumeRequest r; *r.mutable_volume() = ref("vol"); return r.SerializeAsString(); }},
      {"list_volumes defaults", "ListVolumes",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.list_volumes(std::nullopt, std::nullopt, std::nullopt, std::nullopt, t).has_value(); },
       [] { return std::string(); }},
      {"list_volumes all filters, kind 0 sent", "ListVolumes",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.list_volumes(25, "cur", "pre", 0, t).has_value(); },
       [] { v2::ListVolumesRequest r; r.set_limit(25); r.set_cursor("cur"); r.set_name_prefix("pre");
            r.set_volume_kind(0); return r.SerializeAsString(); }},
      {"delete_volume", "DeleteVolume",
       [](const VolumeClient& c, const CancellationToken& t) { return c.delete_volume("vol", t).has_value(); },
       [] { v2::DeleteVolumeRequest r; *r.mutable_volume() = ref("vol"); return r.SerializeAsString(); }},
      {"list_volume_versions defaults", "ListVolumeVersions",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.list_volume_versions("vol", std::nullopt, std::nullopt, std::nullopt, t).has_value(); },
       [] { v2::ListVolumeVersionsRequest r; *r.mutable_volume() = ref("vol"); return r.SerializeAsString(); }},
      {"list_volume_versions with empty ref sent", "ListVolumeVersions",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.list_volume_versions("vol", 5, "c", "", t).has_value(); },
       [] { v2::ListVolumeVersionsRequest r; *r.mutable_volume() = ref("vol"); r.set_limit(5); r.set_cursor("c");
            r.set_ref(""); return r.SerializeAsString(); }},
      {"list_files passes the request through", "ListFiles",
       [](const VolumeClient& c, const CancellationToken& t) {
         v2::ListFilesRequest r;
         *r.mutable_volume() = c.volume_ref("vol");
         r.set_path("dir");
         r.set_limit(3);
         // With only a ref given, version_choice returns a selector, which is copied onto the
         // request as is.
         if (auto selector = version_choice(std::nullopt, std::string("dev"))) *r.mutable_version() = *selector;
         return c.list_files(r, t).has_value(); },
       [] { v2::ListFilesRequest r; *r.mutable_volume() = ref("vol"); r.set_path("dir"); r.set_limit(3);
            r.mutable_version()->set_ref("dev"); return r.SerializeAsString(); }},
      {"list_files of one level, defaults", "ListFiles",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.list_files("vol", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, t)
             .has_value(); },
       [] { v2::ListFilesRequest r; *r.mutable_volume() = ref("vol"); return r.SerializeAsString(); }},
      {"list_files of one level at a version, both choices given", "ListFiles",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.list_files("vol", "dir", 7, std::string("dev"), 3, std::string("cur"), t).has_value(); },
       [] { v2::ListFilesRequest r; *r.mutable_volume() = ref("vol"); r.set_path("dir"); r.set_limit(3);
            r.set_cursor("cur"); return r.SerializeAsString(); }},
      {"list_files of one level at a version id", "ListFiles",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.list_files("vol", "", 7, std::nullopt, -1, std::nullopt, t).has_value(); },
       [] { v2::ListFilesRequest r; *r.mutable_volume() = ref("vol"); r.set_limit(-1);
            r.mutable_version()->set_version_id(7); return r.SerializeAsString(); }},
      {"create_ref from version 0", "CreateRef",
       [](const VolumeClient& c, const CancellationToken& t) { return c.create_ref("vol", "fork", 0, t).has_value(); },
       [] { v2::CreateRefRequest r; *r.mutable_volume() = ref("vol"); r.set_name("fork"); return r.SerializeAsString(); }},
      {"create_ref", "CreateRef",
       [](const VolumeClient& c, const CancellationToken& t) { return c.create_ref("vol", "fork", 42, t).has_value(); },
       [] { v2::CreateRefRequest r; *r.mutable_volume() = ref("vol"); r.set_name("fork"); r.set_from_version_id(42);
            return r.SerializeAsString(); }},
      {"list_refs", "ListRefs",
       [](const VolumeClient& c, const CancellationToken& t) { return c.list_refs("vol", t).has_value(); },
       [] { v2::ListRefsRequest r; *r.mutable_volume() = ref("vol"); return r.SerializeAsString(); }},
      {"delete_ref", "DeleteRef",
       [](const VolumeClient& c, const CancellationToken& t) { return c.delete_ref("vol", "fork", t).has_value(); },
       [] { v2::DeleteRefRequest r; *r.mutable_volume() = ref("vol"); r.set_name("fork"); return r.SerializeAsString(); }},
      {"get_commit_status", "GetCommitStatus",
       [](const VolumeClient& c, const CancellationToken& t) {
         return c.get_commit_status("vol", "c-1", t).has_value(); },
       [] { v2::GetCommitStatusRequest r; *r.mutable_volume() = ref("vol"); r.set_commit_id("c-1");
            return r.SerializeAsString(); }},
  };
  // The "/api/" endpoint makes every target start with "/api/".
  VolumeClient client = make_client("/api/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = service_.requests().size();
    ASSERT_TRUE(c.call(client, cancel_));
    // Keep every call by name: responses here carry no ids, but drop any just in case.
    client.evict_volume_id("vol");
    auto requests = service_.requests();
    // Every operation sends exactly one request, since the default responder succeeds.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, "/api/vireo.volume.v2.VolumeService/" + std::string(c.method));
    EXPECT_EQ(requests.back().body, c.expected_body());
  }
}

// The list response's volumes and its next cursor come back decoded from the protobuf body.
TEST_F(VolumeClientTest, ResponsesAreDecoded) {
  v2::ListVolumesResponse listed;
  listed.add_volumes()->set_name("one");
  listed.set_next_cursor("next");
  service_.script({ok(listed)});
  auto result = make_client().list_volumes(std::nullopt, std::nullopt, std::nullopt, std::nullopt, cancel_);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->volumes_size(), 1);
  EXPECT_EQ(result->volumes(0).name(), "one");
  EXPECT_EQ(result->next_cursor(), "next");
}

// A retried call logs the start with the request size, a Warn naming attempt 1 of 3, and a
// completion with response_bytes=0, because ok() has an empty body. A final invalid_argument
// answer logs a failure with the request size. No record may contain the token text "tok".
TEST_F(VolumeClientTest, LogsStartRetryAndCompletion) {
  ClientLogs logs;
  service_.script({connect_error(503, "unavailable", "busy"), ok()});
  ASSERT_TRUE(make_client().list_refs("vol", cancel_));
  EXPECT_TRUE(logs.contains(common::LogLevel::Debug, "rpc ListRefs start request_bytes=7"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn, "rpc unavailable attempt=1/3 error=unavailable: busy"));
  EXPECT_TRUE(logs.contains(common::LogLevel::Debug, "rpc ListRefs ok response_bytes=0"));

  service_.script({connect_error(400, "invalid_argument", "bad")});
  ASSERT_FALSE(make_client().list_refs("vol", cancel_));
  EXPECT_TRUE(logs.contains(common::LogLevel::Warn,
                            "rpc ListRefs failed request_bytes=7 error=invalid_argument: bad"));
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("tok"), std::string::npos) << "no credentials in logs";
  }
}

TEST_F(VolumeClientTest, CancelledRetryPauseEndsTheCall) {
  service_.respond([](const RecordedRequest&) { return connect_error(503, "unavailable", "busy"); });
  CancellationToken cancel;
  auto clock = std::make_shared<common::ManualClock>();
  // The callback cancels the token during the first retry pause, so the call ends with the
  // cancellation error and no second request is sent.
  clock->on_sleep([&](std::size_t, std::chrono::nanoseconds) { cancel.cancel(); });
  auto client = make_client().with_clock(clock);
  auto result = client.list_refs("vol", cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), cancelled_error());
  EXPECT_EQ(service_.requests().size(), 1u);
}

}  // namespace
}  // namespace vireo::volume_client
