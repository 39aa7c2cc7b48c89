/*
 * Checks the interceptors that stamp outgoing call headers. WorkingTokenInterceptor reads the
 * current token from a shared WorkingTokenCell at each call, BearerInterceptor carries a fixed
 * token, and bearer_header_value builds and validates the "Bearer " value.
 */
#include "service_auth/interceptors.h"

#include <gtest/gtest.h>

#include "service_auth/auth_client.h"

namespace vireo::service_auth {
namespace {

TEST(WorkingTokenInterceptor, RefusesUntilTheCellHoldsAToken) {
  auto cell = std::make_shared<WorkingTokenCell>();
  WorkingTokenInterceptor interceptor(cell);
  HeaderMap headers;
  auto refused = interceptor.call(headers);
  ASSERT_FALSE(refused.has_value());
  // 16 is the gRPC UNAUTHENTICATED code, and the refusal leaves the headers untouched.
  EXPECT_EQ(refused.error().code, 16);
  EXPECT_EQ(refused.error().message, "working token not yet available");
  EXPECT_TRUE(headers.empty());

  // The cell holds the full header value, prefix included, and the interceptor copies it as is.
  cell->set(std::make_shared<const common::SecretString>(std::string_view("Bearer w1")));
  ASSERT_TRUE(interceptor.call(headers).has_value());
  EXPECT_EQ(*headers.find("authorization"), "Bearer w1");
  EXPECT_EQ(*headers.find("x-vireo-server"), "go-api");

  // A copy shares the cell and sees the next token.
  WorkingTokenInterceptor copy = interceptor;
  cell->set(std::make_shared<const common::SecretString>(std::string_view("Bearer w2")));
  HeaderMap again;
  ASSERT_TRUE(copy.call(again).has_value());
  EXPECT_EQ(*again.find("authorization"), "Bearer w2");
}

TEST(Interceptors, ReplaceHeadersTheCallerSet) {
  auto cell = std::make_shared<WorkingTokenCell>();
  cell->set(std::make_shared<const common::SecretString>(std::string_view("Bearer w")));
  HeaderMap headers;
  headers.set("authorization", "mine");
  headers.set("x-vireo-server", "other");
  headers.set("x-keep", "1");
  ASSERT_TRUE(WorkingTokenInterceptor(cell).call(headers).has_value());
  // Existing keys are overwritten in place, so the entry order stays authorization,
  // x-vireo-server, x-keep, and the unrelated header survives.
  EXPECT_EQ(headers.entries(), (std::vector<HeaderMap::Entry>{
                                   {"authorization", "Bearer w"}, {"x-vireo-server", "go-api"}, {"x-keep", "1"}}));

  BearerInterceptor bearer(common::SecretString(std::string_view("Bearer exchange")));
  // The bearer interceptor's result is not checked here. Its token overwrites the working token
  // set just before.
  bearer.call(headers);
  EXPECT_EQ(*headers.find("authorization"), "Bearer exchange");
  EXPECT_EQ(*headers.find("x-vireo-server"), "go-api");
}

TEST(BearerHeaderValue, ValidatesEveryByte) {
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "abc.DEF-123_~+/=", true},
      {"empty", "", true},
      {"line feed", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"delete", "a\x7f", false},
      // HTTP allows these, the gRPC core does not (and aborts on them).
      {"tab", "a\tb", false},
      {"non-ASCII", "caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument names the token in the error text, which gives "exchange token contains
    // invalid header characters".
    auto value = bearer_header_value(common::SecretString(c.token), "exchange");
    if (c.valid) {
      ASSERT_TRUE(value.has_value());
      // An empty token is accepted and yields "Bearer " with nothing after the space.
      EXPECT_EQ(value->expose(), "Bearer " + c.token);
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), "exchange token contains invalid header characters");
    }
  }
}

}  // namespace
}  // namespace vireo::service_auth
