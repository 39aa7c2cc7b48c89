/*
 * Pins how an engine URL becomes a gRPC target and a TLS choice. Any scheme and path are dropped,
 * and plaintext is chosen only for the local-looking hosts and plain http forms listed in the
 * cases.
 */
#include "service_auth/grpc_engine_target.h"

#include <gtest/gtest.h>

namespace vireo::service_auth {
namespace {

TEST(GrpcEngineTargetFromUrl, Cases) {
  struct Case {
    const char* url;
    const char* target;
    bool use_tls;
  };
  const Case cases[] = {
      {"localhost:50051", "localhost:50051", false},
      {"localhost:50051/", "localhost:50051", false},
      {"localhostile:1", "localhostile:1", false},
      {"10.0.0.5:8080/some/path", "10.0.0.5:8080", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"http://engine.example:80/", "engine.example:80", false},
      {"https://engine.example:443", "engine.example:443", true},
      {"HTTP://Engine.Example:80", "Engine.Example:80", true},
      {"grpc://engine:1/x", "engine:1", true},
      {"engine.example:443", "engine.example:443", true},
      {"engine.example:443/path//", "engine.example:443", true},
      {"///", "", true},
      {"", "", true},
      {"localhos", "localhos", true},
      {"10", "10", true},
      {"http://", "http:", true},  // trailing slashes go first, so no scheme separator remains
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = grpc_engine_target_from_url(c.url);
    EXPECT_EQ(result.target, c.target);
    EXPECT_EQ(result.use_tls, c.use_tls);
  }
}

}  // namespace
}  // namespace vireo::service_auth
