/*
 * Tests the bearer session's header list and its decision to refresh a rejected token. headers()
 * puts the session's own authorization, env id and server headers before any extra headers and
 * keeps duplicates, and authorization_header returns the first name match ignoring case.
 * refresh_rejected compares the rejected request's authorization with the current one, and the
 * refresher runs only when they match. A failing or malformed new token keeps the old one, and
 * copies share the token and refresher. The threaded cases check one refresher call per burst, no
 * self-wait inside the refresher, and a cancellable wait for the refresh lock.
 */
#include "volume_client/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace vireo::volume_client {
namespace {

common::SecretString secret(std::string_view text) { return common::SecretString(text); }

using common::CancellationToken;
using common::SecretString;

HeaderList pairs(std::initializer_list<Header> list) { return HeaderList(list); }

TEST(BearerSessionTest, HeadersInOrderWithoutDeduplication) {
  BearerSession session(secret("tok"));
  session.set_env_id("env-1");
  session.set_vireo_server("go-api");
  session.add_extra_header("x-trace", "1");
  session.add_extra_header("authorization", "Bearer other");
  // Extra headers come after the built-in ones, and a second authorization is kept alongside the
  // session's rather than replacing it.
  EXPECT_EQ(session.headers(), pairs({{"authorization", "Bearer tok"},
                                      {"x-vireo-env-id", "env-1"},
                                      {"x-vireo-server", "go-api"},
                                      {"x-trace", "1"},
                                      {"authorization", "Bearer other"}}));
  // The session's own authorization comes first, so it is the one found.
  EXPECT_EQ(authorization_header(session.headers()), "Bearer tok");
}

TEST(BearerSessionTest, MinimalHeaders) {
  BearerSession session(secret(""));
  // An empty token still produces the header, as "Bearer " with a trailing space; env id and
  // commit author stay absent until set.
  EXPECT_EQ(session.headers(), pairs({{"authorization", "Bearer "}}));
  EXPECT_EQ(session.env_id(), std::nullopt);
  EXPECT_EQ(session.commit_author(), std::nullopt);
}

TEST(AuthorizationHeaderTest, FirstMatchIgnoringAsciiCase) {
  EXPECT_EQ(authorization_header(pairs({{"X", "1"}, {"AuThOrIzAtIoN", "a"}, {"authorization", "b"}})), "a");
  // The whole name must match: a longer name that only begins with authorization is not found.
  EXPECT_EQ(authorization_header(pairs({{"authorizations", "a"}})), std::nullopt);
  EXPECT_EQ(authorization_header(HeaderList()), std::nullopt);
}

TEST(BearerSessionTest, WithoutRefresherRejectionIsFinal) {
  BearerSession session(secret("old"));
  CancellationToken cancel;
  // Without a refresher the answer is false (do not retry) rather than an error.
  auto answer = session.refresh_rejected(session.headers(), cancel);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
}

struct RefreshCase {
  std::string_view name;
  HeaderList rejected;
  TokenResult refresher_result;
  // true is the retry signal, which the burst test counts as one; an error is returned to the
  // caller instead.
  std::expected<bool, VolumeClientError> answer;
  // Zero wherever the rejected authorization already differs from the current one, since no
  // refresh is needed then.
  int refresher_calls;
  std::string_view token_after;
};

TEST(BearerSessionTest, RefreshRejectedCases) {
  // A missing authorization counts as different from the current one. An empty token, or one with
  // CR, LF or NUL, is an error after one refresher call, and the old token stays. A refresher
  // error is passed through unchanged.
  const RefreshCase cases[] = {
      {"same token: refresh", pairs({{"authorization", "Bearer old"}}), secret("new"), true, 1, "new"},
      {"token changed meanwhile: no refresh", pairs({{"authorization", "Bearer older"}}), secret("new"),
       true, 0, "old"},
      {"rejected call had no authorization: values differ", HeaderList(), secret("new"), true, 0, "old"},
      {"authorization compared ignoring name case", pairs({{"Authorization", "Bearer old"}}),
       secret("new"), true, 1, "new"},
      {"empty token fails and keeps the old one", pairs({{"authorization", "Bearer old"}}), secret(""),
       std::unexpected(VolumeClientError::transport("token refresher returned an empty token")), 1, "old"},
      {"token with a line break fails and keeps the old one", pairs({{"authorization", "Bearer old"}}),
       secret("new\r\nx-admin: 1"),
       std::unexpected(VolumeClientError::transport(
           "token refresher returned a token with line breaks or NUL characters")),
       1, "old"},
      {"token with a NUL fails and keeps the old one", pairs({{"authorization", "Bearer old"}}),
       secret(std::string("new\0x", 5)),
       std::unexpected(VolumeClientError::transport(
           "token refresher returned a token with line breaks or NUL characters")),
       1, "old"},
      {"refresher error is returned unchanged", pairs({{"authorization", "Bearer old"}}),
       std::unexpected(VolumeClientError::transport("token refresher failed: ValueError: no")),
       std::unexpected(VolumeClientError::transport("token refresher failed: ValueError: no")), 1, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // A local copy lets the by-reference lambda return the row's result afresh on each call.
    TokenResult result = c.refresher_result;
    auto session = BearerSession(secret("old")).with_token_refresher([&] {
      ++calls;
      return result;
    });
    CancellationToken cancel;
    EXPECT_EQ(session.refresh_rejected(c.rejected, cancel), c.answer);
    EXPECT_EQ(calls, c.refresher_calls);
    // The current header shows which token survived: "new" only where a refresh happened and its
    // token passed the checks.
    EXPECT_EQ(authorization_header(session.headers()), "Bearer " + std::string(c.token_after));
  }
}

TEST(BearerSessionTest, EmptyTokenDisplayText) {
  auto session = BearerSession(secret("old")).with_token_refresher([] { return TokenResult(secret("")); });
  CancellationToken cancel;
  auto answer = session.refresh_rejected(session.headers(), cancel);
  ASSERT_FALSE(answer.has_value());
  // to_string prefixes the message with "transport error: ".
  EXPECT_EQ(answer.error().to_string(), "transport error: token refresher returned an empty token");
}

TEST(BearerSessionTest, CopiesShareTokenAndRefresher) {
  std::atomic<int> calls = 0;
  BearerSession original = BearerSession(secret("old")).with_token_refresher([&] {
    ++calls;
    return TokenResult(secret("new"));
  });
  // Only the copy gets the env id, yet the refresh it triggers is seen by the original, as the two
  // checks below show.
  BearerSession copy = original;
  copy.set_env_id("only-on-copy");
  CancellationToken cancel;
  HeaderList rejected = original.headers();
  EXPECT_EQ(copy.refresh_rejected(rejected, cancel), true);
  EXPECT_EQ(authorization_header(original.headers()), "Bearer new");
  EXPECT_EQ(original.env_id(), std::nullopt);
  // The original saw the new token already: its own rejection with the old headers is cheap.
  EXPECT_EQ(original.refresh_rejected(rejected, cancel), true);
  EXPECT_EQ(calls.load(), 1);
}

TEST(BearerSessionTest, BurstOfRejectionsCallsTheRefresherOnce) {
  constexpr int kCallers = 8;
  std::atomic<int> calls = 0;
  BearerSession session = BearerSession(secret("old")).with_token_refresher([&] {
    ++calls;
    return TokenResult(secret("new"));
  });
  HeaderList rejected = session.headers();  // every caller was rejected with the old token
  // The latch releases all eight threads together so their rejections overlap.
  std::latch start(kCallers);
  std::vector<std::thread> threads;
  std::atomic<int> retries = 0;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      CancellationToken cancel;
      start.arrive_and_wait();
      auto answer = session.refresh_rejected(rejected, cancel);
      if (answer.has_value() && *answer) ++retries;
    });
  }
  for (auto& thread : threads) thread.join();
  // One refresher call, yet every caller is told to retry: the others are answered as in the
  // token-changed case, without a call of their own.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(retries.load(), kCallers);
}

TEST(BearerSessionTest, ARejectionInsideTheRefresherIsNotRetried) {
  // A refresher that uses the client it refreshes: its own call is rejected on the thread that
  // holds the refresh lock, and must get an answer instead of waiting for that lock.
  BearerSession* self = nullptr;
  // Stays empty unless the refresher actually made the nested call, which the ASSERT below relies
  // on.
  std::optional<std::expected<bool, VolumeClientError>> inner;
  BearerSession session = BearerSession(secret("old")).with_token_refresher([&] {
    CancellationToken cancel;
    // Runs while the outer refresh is still in progress, so the current headers still carry "old".
    inner = self->refresh_rejected(self->headers(), cancel);
    return TokenResult(secret("new"));
  });
  self = &session;
  CancellationToken cancel;
  auto outer = session.refresh_rejected(session.headers(), cancel);
  ASSERT_TRUE(outer.has_value());
  EXPECT_TRUE(*outer);
  ASSERT_TRUE(inner.has_value());
  ASSERT_TRUE(inner->has_value());
  // The nested rejection gets false (no retry) instead of blocking on the lock its own thread
  // holds.
  EXPECT_FALSE(**inner);
  EXPECT_EQ(authorization_header(session.headers()), "Bearer new");

  // The lock is free again afterwards: another rejection refreshes as usual.
  inner.reset();
  auto again = session.refresh_rejected(session.headers(), cancel);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
}

TEST(BearerSessionTest, WaitingForTheRefreshLockIsCancellable) {
  std::latch inside(1);
  std::latch release(1);
  BearerSession session = BearerSession(secret("old")).with_token_refresher([&] {
    inside.count_down();
    // Blocks here so the holder thread stays inside the refresh and keeps the lock while the main
    // thread tries.
    release.wait();
    return TokenResult(secret("new"));
  });
  HeaderList rejected = session.headers();
  std::thread holder([&] {
    CancellationToken cancel;
    (void)session.refresh_rejected(rejected, cancel);
  });
  inside.wait();
  CancellationToken cancel;
  // Cancelled before the call, so waiting for the held lock must end with cancelled_error.
  cancel.cancel();
  auto answer = session.refresh_rejected(rejected, cancel);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), cancelled_error());
  // Lets the holder's refresh finish so the join can return.
  release.count_down();
  holder.join();
}

}  // namespace
}  // namespace vireo::volume_client
