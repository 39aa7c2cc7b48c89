// What a send through a PositionalBodySink should come to, checked the same way for the scripted
// sender and for the curl client on the wire.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "volume_client/http_body.h"

namespace vireo::volume_client::testing {

struct SinkOutcome {
  // Absent: the send succeeds with `status` and `response_body` (what the sink declined).
  std::optional<VolumeClientError> error;
  // The sink (not the delivery) ended the send, and `failure()` holds `error`.
  bool sink_failed = false;
  std::uint16_t status = 0;
  std::string response_body{};
};

inline void expect_sink_outcome(const std::expected<HttpResponse, VolumeClientError>& response,
                                const PositionalBodySink& sink, const SinkOutcome& expected) {
  if (expected.error) {
    ASSERT_FALSE(response.has_value()) << "status " << response->status;
    EXPECT_EQ(response.error(), *expected.error);
  } else {
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->status, expected.status);
    EXPECT_EQ(response->body, expected.response_body);
  }
  EXPECT_EQ(sink.failure().has_value(), expected.sink_failed);
  if (expected.sink_failed) {
    EXPECT_EQ(sink.failure(), expected.error);
  }
}

}  // namespace vireo::volume_client::testing
