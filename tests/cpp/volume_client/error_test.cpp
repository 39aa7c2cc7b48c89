/*
 * Pins the Connect error vocabulary: the code enum's numbering and wire strings, the fallback
 * table from HTTP status to code, and how VolumeClientError's kinds print, compare and expose
 * their parts. kCodes is listed in enum order, so a row's index is also its expected numeric
 * value, one below the gRPC code of the same name (canceled is 0). Every wire string must
 * round-trip through wire_str and connect_code_from_wire_str, and any text that matches none of
 * them maps to unknown.
 */
#include "volume_client/error.h"

#include <gtest/gtest.h>

namespace vireo::volume_client {
namespace {

struct CodeCase {
  ConnectCode code;
  std::string_view wire;
};

// Any change to the enum must keep this table in enum order, or the index check fails for every
// row after the change.
constexpr CodeCase kCodes[] = {
    {ConnectCode::canceled, "canceled"},
    {ConnectCode::unknown, "unknown"},
    {ConnectCode::invalid_argument, "invalid_argument"},
    {ConnectCode::deadline_exceeded, "deadline_exceeded"},
    {ConnectCode::not_found, "not_found"},
    {ConnectCode::already_exists, "already_exists"},
    {ConnectCode::permission_denied, "permission_denied"},
    {ConnectCode::resource_exhausted, "resource_exhausted"},
    {ConnectCode::failed_precondition, "failed_precondition"},
    {ConnectCode::aborted, "aborted"},
    {ConnectCode::out_of_range, "out_of_range"},
    {ConnectCode::unimplemented, "unimplemented"},
    {ConnectCode::internal, "internal"},
    {ConnectCode::unavailable, "unavailable"},
    {ConnectCode::data_loss, "data_loss"},
    {ConnectCode::unauthenticated, "unauthenticated"},
};

TEST(ConnectCodeTest, WireStringsRoundTripAndNumberingFollowsGrpcMinusOne) {
  for (std::size_t i = 0; i < std::size(kCodes); ++i) {
    SCOPED_TRACE(kCodes[i].wire);
    EXPECT_EQ(static_cast<std::size_t>(kCodes[i].code), i);
    EXPECT_EQ(wire_str(kCodes[i].code), kCodes[i].wire);
    EXPECT_EQ(connect_code_from_wire_str(kCodes[i].wire), kCodes[i].code);
  }
}

TEST(ConnectCodeTest, UnrecognisedWireStringsAreUnknown) {
  // Matching is exact and case-sensitive: upper or mixed case, a trailing space, the empty string
  // and the double-l "cancelled" all fall back to unknown.
  constexpr std::string_view kTexts[] = {"NOT_FOUND", "Not_Found", "not_found ", "", "cancelled", "x"};
  for (std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(connect_code_from_wire_str(text), ConnectCode::unknown);
  }
}

struct StatusCase {
  std::uint16_t status;
  ConnectCode code;
};

// A bare 404 gives unimplemented, so a body code is needed to get not_found; 429 and 502 to 504
// give unavailable; 413 and 431 give resource_exhausted; 500, 501 and any unlisted status,
// including 0 and 200, give unknown.
constexpr StatusCase kStatuses[] = {
    {400, ConnectCode::invalid_argument}, {401, ConnectCode::unauthenticated},
    {403, ConnectCode::permission_denied}, {404, ConnectCode::unimplemented},
    {408, ConnectCode::deadline_exceeded}, {409, ConnectCode::aborted},
    {412, ConnectCode::failed_precondition}, {413, ConnectCode::resource_exhausted},
    {431, ConnectCode::resource_exhausted}, {429, ConnectCode::unavailable},
    {502, ConnectCode::unavailable}, {503, ConnectCode::unavailable},
    {504, ConnectCode::unavailable}, {500, ConnectCode::unknown},
    {418, ConnectCode::unknown}, {200, ConnectCode::unknown},
    {0, ConnectCode::unknown}, {501, ConnectCode::unknown},
};

TEST(ConnectCodeTest, HttpStatusTable) {
  for (const auto& c : kStatuses) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(connect_code_from_http_status(c.status), c.code);
    // from_http_status must match the table and carry the message through unchanged.
    EXPECT_EQ(ConnectError::from_http_status(c.status, "m"), ConnectError(c.code, "m"));
  }
}

TEST(VolumeClientErrorTest, DisplayTexts) {
  struct Case {
    VolumeClientError error;
    std::string_view shown;
  };
  // Connect errors print as wire code, colon, space and message, keeping the trailing space when
  // the message is empty; the other kinds print a fixed label before their text.
  const Case cases[] = {
      {VolumeClientError::connect(ConnectCode::not_found, "no such volume"), "not_found: no such volume"},
      {VolumeClientError::connect(ConnectError(ConnectCode::aborted, "")), "aborted: "},
      {VolumeClientError::transport("connection reset"), "transport error: connection reset"},
      {VolumeClientError::encoding("too big"), "encoding error: too big"},
      {VolumeClientError::decoding("bad wire"), "decoding error: bad wire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(c.error.to_string(), c.shown);
  }
}

TEST(VolumeClientErrorTest, KindsAndAccessors) {
  auto connect = VolumeClientError::connect(ConnectCode::unavailable, "busy");
  EXPECT_TRUE(connect.is_connect(ConnectCode::unavailable));
  EXPECT_FALSE(connect.is_connect(ConnectCode::unknown));
  // connect_error() returns the code and message as a ConnectError, compared here by value.
  EXPECT_EQ(connect.connect_error(), ConnectError(ConnectCode::unavailable, "busy"));

  auto transport = VolumeClientError::transport("reset");
  EXPECT_TRUE(transport.is_transport());
  EXPECT_FALSE(transport.is_connect());
  // A transport error is never mistaken for a Connect error with the default code.
  EXPECT_FALSE(transport.is_connect(ConnectCode::unknown));
  EXPECT_EQ(transport.connect_error(), std::nullopt);
  EXPECT_EQ(transport.message(), "reset");
  // Two errors with the same text but different kinds compare unequal, so equality includes the
  // kind.
  EXPECT_NE(VolumeClientError::transport("x"), VolumeClientError::decoding("x"));
}

}  // namespace
}  // namespace vireo::volume_client
