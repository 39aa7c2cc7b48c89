/*
 * Tests the exchange token provider against AuthTestServer with a manual clock, so refresh timing
 * is checked from the recorded pauses rather than from real sleeps. Each fixture test builds a
 * provider that publishes its working token into a shared cell. refresh_once performs a single
 * exchange, while run keeps refreshing and pausing until the shutdown token fires. A failed
 * refresh must leave both the published token and the refresh deadline untouched. Log lines are
 * captured and compared in order. The two builder tests use the real clock to show that bad
 * configuration fails at build, while an unreachable or slow service only fails the first refresh.
 */
#include "service_auth/exchange_token_provider.h"

#include <gtest/gtest.h>

#include "../common/log_capture.h"
#include "common/manual_clock.h"
#include "auth_test_server.h"

namespace vireo::service_auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::AuthTestServer;

// Wall-clock start in seconds since the epoch. The monotonic side of the clock starts
// independently at 100 hours, so deadlines are compared with monotonic() rather than with this
// value.
constexpr std::int64_t kWallStart = 1'700'000'000;

// A manual clock that the provider's pauses advance; the pause numbered `shutdown_on_wait`
// (1-based) fires the shutdown token instead of elapsing.
struct FakeTime {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(kWallStart)),
      std::chrono::steady_clock::time_point(std::chrono::hours(100)));
  common::CancellationToken shutdown;
  // The default 0 matches no pause, because pauses are numbered from 1, so the shutdown only fires
  // when a test sets this.
  std::size_t shutdown_on_wait = 0;

  FakeTime() {
    // The callback reads shutdown_on_wait at each pause, so a test may set it after construction
    // as long as it does so before run.
    clock->on_sleep([this](std::size_t number, nanoseconds) {
      if (number == shutdown_on_wait) shutdown.cancel();
    });
  }
  // Copying is removed because the sleep callback captures this; a copy would leave the clock
  // calling into the original object.
  FakeTime(const FakeTime&) = delete;
  FakeTime& operator=(const FakeTime&) = delete;
  std::vector<nanoseconds> waits() const { return clock->pauses(); }
  std::chrono::steady_clock::time_point monotonic() const { return clock->monotonic_now(); }
  // The clock's current wall time in whole seconds. It only moves with pauses, so expiring_in
  // measures from the moment a response is scripted, not from when it is fetched.
  std::int64_t wall_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
  }
};

// The provider's log lines, as "INFO message" or "WARN message".
class ProviderLogs {
 public:
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : capture_.records()) {
      // Every captured record must come from the provider's log target. Levels other than Warn are
      // labelled INFO.
      EXPECT_EQ(record.target, "vireo_service_auth");
      out.push_back((record.level == common::LogLevel::Warn ? "WARN " : "INFO ") + record.message);
    }
    return out;
  }

 private:
  testing::LogCapture capture_{common::LogLevel::Info};
};

class ExchangeTokenProviderTest : public ::testing::Test {
 protected:
  // Builds against the fixture's server with exchange token "exch", a 30 s retry interval and the
  // manual clock. A failed build is reported together with its error text.
  BuiltProvider build(std::vector<std::int32_t> permissions = {}) {
    auto built = ExchangeTokenProviderBuilder(server_.endpoint(), common::SecretString(std::string_view("exch")))
                     .requested_permissions(std::move(permissions))
                     .retry_interval(30s)
                     .clock(time_.clock)
                     .build();
    EXPECT_TRUE(built.has_value()) << built.error();
    return std::move(*built);
  }
  // Absolute expiry is the clock's current wall seconds plus the offset; for example,
  // expiring_in("t", 1000) at the start gives kWallStart + 1000.
  AuthTestServer::Response expiring_in(const std::string& token, std::int64_t seconds, std::int32_t nanos = 0) {
    return AuthTestServer::token(token, time_.wall_seconds() + seconds, nanos);
  }
  static std::string cell_value(const BuiltProvider& built) {
    auto value = built.cell->get();
    // Shows "<empty>" while the cell holds nothing; otherwise it shows the full header value as
    // published, such as "Bearer work".
    return value ? std::string(value->expose()) : "<empty>";
  }

  AuthTestServer server_;
  FakeTime time_;
  common::CancellationToken never_;
};

TEST_F(ExchangeTokenProviderTest, RefreshPublishesTheTokenAndSendsTheExchangeToken) {
  server_.answer({expiring_in("work", 1000, 5)});
  auto built = build({2, 3, 36});
  EXPECT_EQ(cell_value(built), "<empty>");
  EXPECT_EQ(built.provider->refresh_deadline(), time_.monotonic());  // the build instant

  ASSERT_TRUE(built.provider->refresh_once(never_).has_value());
  EXPECT_EQ(cell_value(built), "Bearer work");
  // The clock does not move during refresh_once, so the deadline is exactly the token's remaining
  // lifetime, 1000 s and 5 ns, added to the monotonic now.
  EXPECT_EQ(built.provider->refresh_deadline(), time_.monotonic() + 1000s + 5ns);
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].permissions, (std::vector<int>{2, 3, 36}));
  // The exchange token travels as a bearer header, and the fixed server header goes along with it.
  EXPECT_EQ(seen[0].headers.find("authorization")->second, "Bearer exch");
  EXPECT_EQ(seen[0].headers.find("x-vireo-server")->second, "go-api");
}

TEST_F(ExchangeTokenProviderTest, RefreshFailuresKeepThePreviousToken) {
  AuthTestServer::Response missing_expiry;
  missing_expiry.set_access_token("t");
  struct Case {
    const char* name;
    AuthTestServer::Answer answer;
    const char* error;
  };
  // Each answer fails a different check: the RPC status, a missing expiry, nanos outside
  // 0..999999999, negative seconds, an empty token or one that is not in the future, and a token
  // byte not allowed in a header.
  const Case cases[] = {
      {"status", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad exchange token"),
       "status: Unauthenticated, message: \"bad exchange token\", details: b\"\", metadata: MetadataMap { headers: {} }"},
      {"missing expiry", missing_expiry, "GetInternalWorkingToken: missing expires_at"},
      {"nanos of a whole second", AuthTestServer::token("t", kWallStart + 10, 1'000'000'000),
       "GetInternalWorkingToken: invalid expiration"},
      {"negative seconds", AuthTestServer::token("t", -5), "GetInternalWorkingToken: invalid expiration"},
      {"empty token", expiring_in("", 1000), "working token is empty or expired"},
      {"expires exactly now", expiring_in("t", 0), "working token is empty or expired"},
      {"already expired", expiring_in("t", -1), "working token is empty or expired"},
      {"line feed in token", expiring_in("a\nb", 1000), "working token contains invalid header characters"},
  };
  // The first good token sets the baseline that every failure below must leave in place.
  server_.answer({expiring_in("first", 1000)});
  auto built = build();
  ASSERT_TRUE(built.provider->refresh_once(never_).has_value());
  const auto deadline = built.provider->refresh_deadline();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.answer({c.answer});
    auto refreshed = built.provider->refresh_once(never_);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error(), c.error);
    EXPECT_EQ(cell_value(built), "Bearer first");
    EXPECT_EQ(built.provider->refresh_deadline(), deadline);
  }
  // One nanosecond after now is still in the future.
  server_.answer({expiring_in("next", 0, 1)});
  ASSERT_TRUE(built.provider->refresh_once(never_).has_value());
  EXPECT_EQ(cell_value(built), "Bearer next");
}

TEST_F(ExchangeTokenProviderTest, RunRefreshesAtOnceWithinTheMarginAndWaitsOtherwise) {
  ProviderLogs logs;
  server_.answer({expiring_in("t1", 200), expiring_in("t2", 1000), expiring_in("t3", 3600)});
  // The fourth pause fires the shutdown, which comes after the third token has been fetched.
  time_.shutdown_on_wait = 4;
  auto built = build();
  std::move(*built.provider).run(time_.shutdown);
  // Fresh from build: refresh at once; t1 expires within the margin: again at once; t2 leaves
  // 700 s before the margin; t3 (expiring 3600 s after the start, fetched 700 s in) leaves
  // 2600 s, during which the shutdown comes.
  EXPECT_EQ(time_.waits(), (std::vector<nanoseconds>{0s, 0s, 700s, 2600s}));
  // Exactly three exchanges happen, because the shutdown takes the place of a fourth refresh.
  EXPECT_EQ(server_.seen().size(), 3u);
  EXPECT_EQ(cell_value(built), "Bearer t3");
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "INFO ExchangeTokenProvider: working token refreshed",
                                 "INFO ExchangeTokenProvider: working token refreshed",
                                 "INFO ExchangeTokenProvider: working token refreshed",
                                 "INFO ExchangeTokenProvider: shutdown requested",
                             }));
}

TEST_F(ExchangeTokenProviderTest, RunRetriesAfterTheRetryInterval) {
  ProviderLogs logs;
  // The token answer comes last, so it repeats for any further call.
  server_.answer({grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), expiring_in("t", 3600)});
  time_.shutdown_on_wait = 4;
  auto built = build();
  std::move(*built.provider).run(time_.shutdown);
  // The deadline stays at the build instant after the failure, so the retry follows the pause
  // directly; the token (expiring 3600 s after the start, fetched 30 s in) then leaves 3270 s.
  EXPECT_EQ(time_.waits(), (std::vector<nanoseconds>{0s, 30s, 0s, 3270s}));
  EXPECT_EQ(cell_value(built), "Bearer t");
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                "WARN ExchangeTokenProvider: token refresh failed, retrying error=status: Unavailable, message: "
                "\"down\", details: b\"\", metadata: MetadataMap { headers: {} } retry_in=30s",
                "INFO ExchangeTokenProvider: working token refreshed",
                "INFO ExchangeTokenProvider: shutdown requested",
            }));
}

TEST_F(ExchangeTokenProviderTest, ShutdownDuringTheRetryPauseIsSilent) {
  ProviderLogs logs;
  // The single scripted failure repeats, so every attempt fails.
  server_.answer({grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")});
  // The second pause is the 30 s retry pause, so the shutdown lands inside it.
  time_.shutdown_on_wait = 2;
  auto built = build();
  std::move(*built.provider).run(time_.shutdown);
  EXPECT_EQ(time_.waits(), (std::vector<nanoseconds>{0s, 30s}));
  auto messages = logs.messages();
  // When the shutdown arrives during a retry pause, no "shutdown requested" line follows; only the
  // warning for the failed attempt is logged.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("WARN ExchangeTokenProvider: token refresh failed, retrying")) << messages[0];
}

TEST(ExchangeTokenProviderBuild, ConfigurationErrors) {
  struct Case {
    const char* endpoint;
    std::string token;
    const char* error;
  };
  // A line feed in the exchange token and a space in the host are both rejected by build, before
  // any call is made.
  const Case cases[] = {
      {"http://127.0.0.1:1", "a\nb",
       "invalid exchange token provider configuration: exchange token contains invalid header characters"},
      {"http://bad host", "t", "invalid exchange token provider configuration: invalid endpoint URI: invalid uri character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto built = ExchangeTokenProviderBuilder(c.endpoint, common::SecretString(c.token)).build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), c.error);
  }
  // The channel is lazy: an unreachable service is only noticed by the first refresh.
  auto built = ExchangeTokenProviderBuilder("http://127.0.0.1:1", common::SecretString(std::string_view("t"))).rpc_timeout(5s).build();
  ASSERT_TRUE(built.has_value());
  auto refreshed = built->provider->refresh_once(common::CancellationToken());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_TRUE(refreshed.error().starts_with("status: Unavailable, message: ")) << refreshed.error();
}

TEST(ExchangeTokenProviderBuild, AuthCallsHaveADeadline) {
  AuthTestServer server;
  // The expiry, twice the start's seconds, lies far beyond the real clock used here, so only the
  // deadline can make this refresh fail.
  server.answer({AuthTestServer::token("t", kWallStart * 2)});
  // The 2000 ms pause far outlasts the 50 ms rpc timeout, so the call ends with DeadlineExceeded.
  server.delay_answers(2000ms);
  auto built = ExchangeTokenProviderBuilder(server.endpoint(), common::SecretString(std::string_view("t"))).rpc_timeout(50ms).build();
  ASSERT_TRUE(built.has_value());
  auto refreshed = built->provider->refresh_once(common::CancellationToken());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_TRUE(refreshed.error().starts_with("status: DeadlineExceeded")) << refreshed.error();
}

}  // namespace
}  // namespace vireo::service_auth
