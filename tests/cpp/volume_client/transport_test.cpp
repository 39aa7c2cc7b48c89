/*
 * Tests HttpTransport two ways: against a LoopbackHttpServer, whose handler scripts each reply and
 * records each request, and through an injected FakeHttpSender. connect_unary posts a body with
 * proto headers and returns the body of a 2xx application/proto answer; anything else becomes a
 * Connect or transport error. request returns any status along with a parsed Retry-After. Further
 * tests cover connection reuse across transports and threads, failed deliveries, URLs and headers
 * refused before sending, and cancellation during and before a transfer.
 */
#include "volume_client/transport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <memory>
#include <thread>

#include "fake_http_sender.h"
#include "loopback_http_server.h"

namespace vireo::volume_client {
namespace {

using common::CancellationToken;
using testing::LoopbackHttpServer;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::reset_reply;

// content-type and connect-protocol-version are expected first, then the caller's headers in their
// given order, with duplicates and empty values kept.
TEST(HttpTransportTest, ConnectUnarySendsProtoHeadersThenCallerHeadersInOrder) {
  LoopbackHttpServer server([](const RecordedRequest&) {
    return ScriptedReply{200, {{"content-type", "application/proto"}}, std::string("\x0a\x00", 2)};
  });
  HttpTransport transport;
  CancellationToken cancel;
  // Headers include a repeated name and an empty value to show that neither is merged or dropped.
  HeaderList headers{{"authorization", "Bearer t"}, {"x-b", "2"}, {"x-a", "1"}, {"x-a", "dup"}, {"x-empty", ""}};
  auto body = transport.connect_unary(server.url() + "/svc/M", std::string("\x08\x01", 2), headers, cancel);
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  EXPECT_EQ(*body, std::string("\x0a\x00", 2));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/svc/M");
  EXPECT_EQ(request.body, std::string("\x08\x01", 2));
  // Keeps only the headers the test controls, so headers the HTTP library adds on its own do not
  // affect the comparison.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : request.headers) {
    if (name == "content-type" || name == "connect-protocol-version" || name.starts_with("x-") ||
        name == "authorization") {
      ours.emplace_back(name, value);
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "application/proto"}, {"connect-protocol-version", "1"}, {"authorization", "Bearer t"},
      {"x-b", "2"}, {"x-a", "1"}, {"x-a", "dup"}, {"x-empty", ""}};
  EXPECT_EQ(ours, expected);
  // An Expect header would make the client wait for a 100 Continue reply before sending the body.
  EXPECT_FALSE(request.has_header("expect"));
}

TEST(HttpTransportTest, NonSuccessAnswersBecomeConnectErrors) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    ConnectCode code;
    std::string message;
  };
  // A JSON error body supplies both code and message. Any other body becomes the message as-is,
  // with the code taken from the status: 503 gives unavailable and 302 gives unknown. The 302
  // comes back as an error rather than being followed.
  const Case cases[] = {
      {"json error body", 404, R"({"code":"not_found","message":"no such volume"})", ConnectCode::not_found,
       "no such volume"},
      {"html from a proxy", 503, "<html>down</html>", ConnectCode::unavailable, "<html>down</html>"},
      {"redirect is not followed", 302, "", ConnectCode::unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](const RecordedRequest&) { return ScriptedReply{c.status, {}, c.body}; });
    CancellationToken cancel;
    auto body = HttpTransport().connect_unary(server.url() + "/M", "", {}, cancel);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), VolumeClientError::connect(c.code, c.message));
  }
}

TEST(HttpTransportTest, SuccessStatusesAllReturnTheBody) {
  // Any status from 200 through 299 counts as success, and a 204 with no body yields an empty
  // string.
  for (int status : {200, 201, 204, 299}) {
    SCOPED_TRACE(status);
    LoopbackHttpServer server([&](const RecordedRequest&) {
      return ScriptedReply{status, {{"content-type", "application/proto"}}, status == 204 ? "" : "abc"};
    });
    CancellationToken cancel;
    auto body = HttpTransport().connect_unary(server.url() + "/M", "", {}, cancel);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, status == 204 ? "" : "abc");
  }
}

TEST(HttpTransportTest, SuccessStatusesOfTheWrongKindAreErrors) {
  // What a captive portal, a misconfigured proxy or a web server at the wrong path answers: never
  // an empty success.
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    ConnectCode code;
    std::string message;
  };
  // A 2xx answer must have content-type application/proto and no content-encoding. The message
  // names the offending header, the status and the body size in bytes, and each row fixes its own
  // Connect code.
  const Case cases[] = {
      {"html page", ScriptedReply{200, {{"Content-Type", "text/html"}}, ""}, ConnectCode::unknown,
       R"(invalid content-type "text/html" in a 200 answer of 0 bytes; expecting "application/proto")"},
      {"no content type", ScriptedReply{200, {}, ""}, ConnectCode::unknown,
       R"(no content-type in a 200 answer of 0 bytes; expecting "application/proto")"},
      {"JSON codec", ScriptedReply{200, {{"content-type", "application/json"}}, "{}"}, ConnectCode::internal,
       R"(invalid content-type "application/json" in a 200 answer of 2 bytes; expecting "application/proto")"},
      {"compressed", ScriptedReply{200, {{"content-type", "application/proto"}, {"content-encoding", "gzip"}}, "z"},
       ConnectCode::internal, R"(unexpected content-encoding "gzip" in a 200 answer of 1 bytes; none was asked for)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](const RecordedRequest&) { return c.reply; });
    CancellationToken cancel;
    auto body = HttpTransport().connect_unary(server.url() + "/M", "", {}, cancel);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), VolumeClientError::connect(c.code, c.message));
  }
}

// Retry-After is read as seconds, trimmed of spaces, and turned into milliseconds, so " 120 "
// gives 120000. Only the first Retry-After header, matched without regard to case, counts. On
// "/two" that header is "x", which does not parse, so there is no value even though a later header
// says "5".
TEST(HttpTransportTest, RequestReturnsAnyStatusWithRetryAfterFromTheFirstHeader) {
  LoopbackHttpServer server([](const RecordedRequest& request) {
    if (request.target == "/two") {
      return ScriptedReply{429, {{"Retry-After", "x"}, {"retry-after", "5"}}, "slow"};
    }
    return ScriptedReply{403, {{"Retry-After", " 120 "}}, "denied"};
  });
  HttpTransport transport;
  CancellationToken cancel;
  auto first = transport.request(HttpMethod::get, server.url() + "/one", {}, std::nullopt, cancel);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 403);
  EXPECT_EQ(first->body, "denied");
  EXPECT_EQ(first->retry_after_ms, 120'000u);

  auto second = transport.request(HttpMethod::get, server.url() + "/two", {}, std::nullopt, cancel);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->retry_after_ms, std::nullopt) << "only the first retry-after header counts";
}

// Each method goes out as named. A PUT body carries no content-type unless the caller sets one,
// and a POST without a body sends content-length 0.
TEST(HttpTransportTest, MethodsAndBodies) {
  LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedReply{200, {}, ""}; });
  HttpTransport transport;
  CancellationToken cancel;
  ASSERT_TRUE(transport.request(HttpMethod::put, server.url() + "/o?sig=1", {{"x-ms-blob-type", "BlockBlob"}},
                                std::string_view("payload"), cancel));
  ASSERT_TRUE(transport.request(HttpMethod::get, server.url() + "/o", {{"range", "bytes=0-9"}}, std::nullopt,
                                cancel));
  ASSERT_TRUE(transport.request(HttpMethod::post, server.url() + "/p", {}, std::nullopt, cancel));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/o?sig=1");
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_FALSE(requests[0].has_header("content-type")) << "no content type the caller did not ask for";
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("range"), "bytes=0-9");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].header("content-length"), "0");
}

// Four requests, from three short-lived transports and another thread, are expected to share a
// single connection through a shared cache.
TEST(HttpTransportTest, ConnectionsAreReusedAcrossTransportsAndThreads) {
  LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedReply{200, {}, "ok"}; });
  CancellationToken cancel;
  for (int i = 0; i < 3; ++i) {
    HttpTransport transport;  // a fresh transport each time still finds the warm connection
    ASSERT_TRUE(transport.request(HttpMethod::get, server.url() + "/x", {}, std::nullopt, cancel));
  }
  std::thread other([&] {
    ASSERT_TRUE(HttpTransport().request(HttpMethod::get, server.url() + "/x", {}, std::nullopt, cancel));
  });
  other.join();
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(HttpTransportTest, ConcurrentTransfersKeepTheirConnectionsWarm) {
  // Eight threads send three rounds of requests; in each round all eight are in flight at once
  // (the server answers none before all have arrived), so eight connections are needed, and
  // enough: the shared cache must keep all of them between rounds.
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<std::unique_ptr<std::latch>> rounds;
  for (int r = 0; r < kRounds; ++r) rounds.push_back(std::make_unique<std::latch>(kThreads));
  LoopbackHttpServer server([&](const RecordedRequest& request) {
    // The last character of the target is the round digit and picks that round's latch. Every
    // reply is held until all eight requests of the round have arrived.
    rounds.at(static_cast<std::size_t>(request.target.back() - '0'))->arrive_and_wait();
    return ScriptedReply{200, {}, "ok"};
  });
  CancellationToken cancel;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      HttpTransport transport;
      for (int r = 0; r < kRounds; ++r) {
        auto response = transport.request(HttpMethod::get, server.url() + "/round" + std::to_string(r), {},
                                          std::nullopt, cancel);
        EXPECT_TRUE(response.has_value()) << response.error().to_string();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads * kRounds));
  // Eight connections over 24 requests means none was dropped between rounds.
  EXPECT_EQ(server.connection_count(), static_cast<std::size_t>(kThreads));
}

TEST(HttpTransportTest, NoAnswerIsATransportError) {
  // The server drops the connection without answering, which should give a transport error with a
  // non-empty message.
  LoopbackHttpServer server([](const RecordedRequest&) { return reset_reply(); });
  CancellationToken cancel;
  auto reset = HttpTransport().connect_unary(server.url() + "/M", "", {}, cancel);
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(reset.error().is_transport());
  EXPECT_FALSE(reset.error().message().empty());

  int closed_port;
  {
    // The server is destroyed at the end of this scope, so its port is expected to refuse the next
    // connection.
    LoopbackHttpServer gone([](const RecordedRequest&) { return ScriptedReply{}; });
    closed_port = gone.port();
  }
  auto refused = HttpTransport().connect_unary("http://127.0.0.1:" + std::to_string(closed_port) + "/M", "", {},
                                               cancel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_transport());
}

TEST(HttpTransportTest, RequestsThatCouldReachElsewhereAreRefusedBeforeSending) {
  // A local file that a file:// URL would otherwise hand back as an answer body.
  std::string secret_path = ::testing::TempDir() + "transport_test_secret.txt";
  {
    std::FILE* file = std::fopen(secret_path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("local secret", file);
    std::fclose(file);
  }
  LoopbackHttpServer server([](const RecordedRequest&) { return ScriptedReply{200, {}, "answered"}; });
  struct Case {
    std::string_view name;
    std::string url;
    HeaderList headers;
  };
  // Schemes other than http, a NUL cutting the host, and CR, LF or NUL in a header name or value
  // must each fail as a transport error. The error text must never contain the local file's
  // contents.
  const Case cases[] = {
      {"file URL", "file://" + secret_path, {}},
      {"dict URL", "dict://127.0.0.1:" + std::to_string(server.port()) + "/x", {}},
      {"gopher URL", "gopher://127.0.0.1:" + std::to_string(server.port()) + "/x", {}},
      {"NUL cutting the host", server.url() + std::string("\0.elsewhere", 11) + "/M", {}},
      {"line break in a header value", server.url() + "/M", {{"x-a", "1\r\nx-injected: 1"}}},
      {"NUL in a header value", server.url() + "/M", {{"x-a", std::string("1\0tail", 6)}}},
      {"line break in a header name", server.url() + "/M", {{"x-a\nx-b", "1"}}},
  };
  CancellationToken cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = HttpTransport().request(HttpMethod::get, c.url, c.headers, std::nullopt, cancel);
    ASSERT_FALSE(response.has_value()) << "status " << response->status << " body " << response->body;
    EXPECT_TRUE(response.error().is_transport());
    EXPECT_EQ(response.error().message().find("local secret"), std::string::npos);
  }
  // None of the cases may reach the loopback server.
  EXPECT_EQ(server.request_count(), 0u);
  std::remove(secret_path.c_str());
}

TEST(HttpTransportTest, CancellationAbortsATransferWaitingForItsAnswer) {
  std::latch arrived(1);
  std::latch release(1);
  LoopbackHttpServer server([&](const RecordedRequest&) {
    arrived.count_down();
    release.wait();
    return ScriptedReply{200, {}, "late"};
  });
  CancellationToken cancel;
  // Cancels only after the server holds the request, so cancellation strikes a transfer that is
  // waiting for its answer. release then lets the handler return.
  std::thread canceller([&] {
    arrived.wait();
    cancel.cancel();
  });
  auto body = HttpTransport().connect_unary(server.url() + "/M", "", {}, cancel);
  canceller.join();
  release.count_down();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), cancelled_error());

  // An already cancelled token sends nothing.
  std::size_t before = server.request_count();
  auto skipped = HttpTransport().connect_unary(server.url() + "/M", "", {}, cancel);
  EXPECT_EQ(skipped.error(), cancelled_error());
  EXPECT_EQ(server.request_count(), before);
}

TEST(HttpTransportTest, ConnectUnaryThroughAnInjectedSender) {
  struct Case {
    std::string_view name;
    testing::FakeAnswer reply;
    std::expected<std::string, VolumeClientError> expected;
  };
  // A 409 JSON error maps to aborted, and Retry-After on a 503 is ignored by connect_unary. A
  // delivery failure passes through unchanged.
  const Case cases[] = {
      {"2xx body", testing::answer(200, "\x0a\x01x"), std::string("\x0a\x01x")},
      {"connect error body", testing::answer(409, R"({"message":"ref moved"})"),
       std::unexpected(VolumeClientError::connect(ConnectCode::aborted, "ref moved"))},
      {"Retry-After is not the unary call's business", testing::answer(503, "busy", {{"retry-after", "5"}}),
       std::unexpected(VolumeClientError::connect(ConnectCode::unavailable, "busy"))},
      {"delivery failure unchanged", testing::transport_failure("Connection refused"),
       std::unexpected(VolumeClientError::transport("Connection refused"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = std::make_shared<testing::FakeHttpSender>();
    sender->script({c.reply});
    HttpTransport transport(sender);
    CancellationToken cancel;
    std::string body("\x08\x01", 2);
    auto result = transport.connect_unary("https://svc/api/M", body, {{"authorization", "Bearer t"}}, cancel);
    EXPECT_EQ(result, c.expected);

    auto requests = sender->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, HttpMethod::post);
    EXPECT_EQ(requests[0].url, "https://svc/api/M");
    EXPECT_EQ(requests[0].body, body);
    // With the injected sender the exact header list is visible: the two protocol headers and then
    // the caller's, with nothing else added.
    EXPECT_EQ(requests[0].headers, (HeaderList{{"content-type", "application/proto"},
                                               {"connect-protocol-version", "1"},
                                               {"authorization", "Bearer t"}}));
  }
}

}  // namespace
}  // namespace vireo::volume_client
