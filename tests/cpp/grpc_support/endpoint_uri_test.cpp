#include "grpc_support/endpoint_uri.h"

#include <gtest/gtest.h>

namespace vireo::grpc_support {
namespace {

TEST(EndpointUri, Accepted) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host_and_port;
  };
  const Case cases[] = {
      {"https://h:443", "https", "h:443"},
      {"https://h", "https", "h:443"},
      {"http://h", "http", "h:80"},
      {"http://127.0.0.1:50051/", "http", "127.0.0.1:50051"},
      {"grpc://h:1", "grpc", "h:1"},
      {"https://api.example/v1/path?q=1", "https", "api.example:443"},
      {"http://[::1]:8080", "http", "[::1]:8080"},
      {"http://user@h:9", "http", "h:9"},
      {"h:1", "", "h:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_endpoint_uri(c.text);
    ASSERT_TRUE(uri.has_value()) << uri.error();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host_and_port(), c.host_and_port);
    EXPECT_EQ(uri->grpc_target(), std::string("dns:///") + c.host_and_port);
  }
}

TEST(EndpointUri, Refused) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "empty string"},
      {"http://", "invalid format"},
      {"dns:///svc", "invalid format"},
      {"http://h h:1", "invalid uri character"},
      {"http://h:1/a b", "invalid uri character"},
      {"http://h:99999", "invalid port"},
      {"http://h:1x", "invalid port"},
      {"http://h:1:2", "invalid authority"},
      {"http://:80", "invalid authority"},
      {"http://[::1", "invalid authority"},
      {"1http://h", "invalid scheme"},
      {"ht tp://h", "invalid scheme"},
      {"h:1/path", "invalid format"},
      {"http://h\xc3\xa9", "invalid uri character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_endpoint_uri(c.text);
    ASSERT_FALSE(uri.has_value());
    EXPECT_EQ(uri.error(), c.reason);
  }
}

}  // namespace
}  // namespace vireo::grpc_support
