/*
 * Pins the display text of every RemoteCallError kind and checks that errors built from a gRPC
 * status keep the code, message, details and metadata, while other kinds expose no status.
 */
#include "remote_call_client/error.h"

#include <gtest/gtest.h>

namespace vireo::remote_call_client {
namespace {

using namespace std::chrono_literals;

// Timeouts print whole seconds as "30s", sub-second values in milliseconds and 1500ms as "1.5s". A
// status error names the code, or Code(n) for an unknown one. It quotes the message with escapes,
// prints details as a byte string with hex escapes, and lists metadata as a map.
TEST(RemoteCallError, DisplayTexts) {
  struct Case {
    RemoteCallError error;
    std::string text;
  };
  const Case cases[] = {
      {RemoteCallError::Timeout{30s}, "call timed out after 30s"},
      {RemoteCallError::Timeout{250ms}, "call timed out after 250ms"},
      {RemoteCallError::Timeout{1500ms}, "call timed out after 1.5s"},
      {RemoteCallError::InvalidEndpoint{"h t", "bad uri"}, "invalid endpoint URI `h t`: bad uri"},
      {RemoteCallError::InvalidMetadataKey{"x-data-bin", RemoteCallError::kInvalidKeyReason},
       "invalid metadata key `x-data-bin`: invalid gRPC metadata key name"},
      {RemoteCallError::InvalidMetadataValue{"k", RemoteCallError::kInvalidValueReason},
       "invalid metadata value for `k`: failed to parse metadata value"},
      {RemoteCallError::Transport{"connection refused"}, "transport error: connection refused"},
      {RemoteCallError::from_status({14, "gone \"away\"\n", "\x01z", {{"k", "v"}}}),
       "gRPC status: status: Unavailable, message: \"gone \\\"away\\\"\\n\", details: b\"\\x01z\", "
       "metadata: MetadataMap { headers: {\"k\": \"v\"} }"},
      {RemoteCallError::from_status({99, "odd", "", {}}),
       "gRPC status: status: Code(99), message: \"odd\", details: b\"\", metadata: MetadataMap { headers: {} }"},
      {RemoteCallError::ServiceAuth{"no token"}, "service auth error: no token"},
      {RemoteCallError::RemoteCallFailed{"Remote call results have expired"},
       "remote call failed: Remote call results have expired"},
      {RemoteCallError::Runtime{"out of threads"}, "runtime error: out of threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(RemoteCallError, StatusKeepsEverything) {
  auto error = RemoteCallError::from_status({16, "working token not yet available", "d", {{"a", "b"}}});
  ASSERT_NE(error.status(), nullptr);
  EXPECT_EQ(error.status()->code, 16);
  EXPECT_EQ(error.status()->message, "working token not yet available");
  EXPECT_EQ(error.status()->details, "d");
  EXPECT_EQ(error.status()->metadata.size(), 1u);
  // Only errors built from a status return a non-null status().
  EXPECT_EQ(RemoteCallError(RemoteCallError::Transport{"x"}).status(), nullptr);
}

}  // namespace
}  // namespace vireo::remote_call_client
