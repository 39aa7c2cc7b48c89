/*
 * Tests the pure configuration helpers: endpoint normalization, the TLS default derived from the
 * scheme, millisecond conversion that saturates instead of overflowing, clamping of the backoff
 * multiplier, and the pairing and validation of service auth arguments into an optional config.
 */
#include "remote_call_client/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vireo::remote_call_client {
namespace {

using namespace std::chrono_literals;

TEST(RemoteCallClientConfig, NormalizedEndpoint) {
  struct Case {
    const char* endpoint;
    bool use_tls;
    const char* normalized;
  };
  const Case cases[] = {
      {"h:443", true, "https://h:443"},
      {"h:443", false, "http://h:443"},
      {"dns:///svc", false, "dns:///svc"},
      {"grpc://h:1", true, "grpc://h:1"},
      {"http://h:1", true, "http://h:1"},
      {"https://h:1", false, "https://h:1"},
      {"a/b://c", false, "a/b://c"},
      {"", true, "https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    RemoteCallClientConfig config;
    config.endpoint = c.endpoint;
    config.use_tls = c.use_tls;
    EXPECT_EQ(config.normalized_endpoint(), c.normalized);
  }
}

TEST(RemoteCallClientConfig, TlsDefault) {
  struct Case {
    const char* endpoint;
    bool use_tls;
  };
  const Case cases[] = {{"http://h:80", false}, {"h:80", true},   {"http:/h", true},
                        {"HTTP://h", true},     {"https://h", true}, {"http://", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(default_use_tls(c.endpoint), c.use_tls);
  }
}

// With a 64-bit nanosecond count, 9'223'372'036'854 ms is the largest whole number of milliseconds
// that fits. One more millisecond, or any larger input, saturates to nanoseconds::max().
TEST(RemoteCallClientConfig, MillisecondsConvertExactly) {
  EXPECT_EQ(duration_from_ms(1500), 1s + 500'000'000ns);
  EXPECT_EQ(duration_from_ms(0), 0ns);
  EXPECT_EQ(duration_from_ms(999), 999ms);
  EXPECT_EQ(duration_from_ms(9'223'372'036'854ull), 9'223'372'036'854ms);
  EXPECT_EQ(duration_from_ms(9'223'372'036'855ull), std::chrono::nanoseconds::max());
  EXPECT_EQ(duration_from_ms(std::numeric_limits<std::uint64_t>::max()), std::chrono::nanoseconds::max());
}

// Anything that is not a finite value of at least 1.0 becomes 1.0, including values below 1,
// negatives and infinities. Finite values of 1.0 or more pass through unchanged, even 1e300.
TEST(RemoteCallClientConfig, MultiplierClamp) {
  struct Case {
    double in;
    double out;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{0.5, 1.0}, {0.9, 1.0}, {1.0, 1.0}, {1.7, 1.7}, {inf, 1.0}, {-inf, 1.0}, {-2.0, 1.0}, {1e300, 1e300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clamp_poll_backoff_multiplier(c.in), c.out);
  }
  // NaN is also mapped to 1.0.
  EXPECT_EQ(clamp_poll_backoff_multiplier(std::nan("")), 1.0);
}

// When neither the endpoint nor the token is given, the result is an accepted empty optional and
// permissions go unchecked. Giving only one is an error, and that pairing check runs before
// permission values are looked at. Permissions 0 to 40 are accepted, and the first value out of
// range is the one reported, so 41 is named before -1.
TEST(RemoteCallClientConfig, ServiceAuthPairing) {
  struct Case {
    const char* name;
    bool endpoint;
    bool token;
    std::vector<std::int32_t> permissions;
    const char* error;  // null: accepted
    bool configured;
  };
  const Case cases[] = {
      {"neither, invalid permissions ignored", false, false, {99}, nullptr, false},
      {"endpoint only, pairing checked before permissions", true, false, {99}, "auth_endpoint and exchange_token must be provided together", false},
      {"token only", false, true, {}, "auth_endpoint and exchange_token must be provided together", false},
      {"both, bounds accepted", true, true, {0, 40}, nullptr, true},
      {"both, 41 refused", true, true, {2, 41, -1}, "unknown permission value: 41", false},
      {"both, -1 refused", true, true, {-1}, "unknown permission value: -1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = service_auth_from_arguments(
        c.endpoint ? std::optional<std::string>("http://auth") : std::nullopt,
        c.token ? std::optional<common::SecretString>(common::SecretString(std::string_view("tok"))) : std::nullopt, c.permissions,
        1500, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->has_value(), c.configured);
    }
  }
  // Timeout and retry arguments are milliseconds: 1500 becomes a 1500ms RPC timeout and 7 a 7ms
  // retry interval. Permissions keep the caller's order.
  auto configured = service_auth_from_arguments("http://auth", common::SecretString(std::string_view("tok")), {3, 2}, 1500, 7);
  // The result has two layers, success and then presence of a config, and both must hold a value.
  ASSERT_TRUE(configured && *configured);
  const auto& config = **configured;
  EXPECT_EQ(config.auth_endpoint, "http://auth");
  EXPECT_EQ(config.exchange_token.expose(), "tok");
  EXPECT_EQ(config.requested_permissions, (std::vector<std::int32_t>{3, 2}));
  EXPECT_EQ(config.auth_rpc_timeout, std::optional<std::chrono::nanoseconds>(1500ms));
  EXPECT_EQ(config.auth_retry_interval, std::optional<std::chrono::nanoseconds>(7ms));
}

}  // namespace
}  // namespace vireo::remote_call_client
