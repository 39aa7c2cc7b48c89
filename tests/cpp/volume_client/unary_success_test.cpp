/*
 * Checks `unary_success_mismatch`, which reads a unary HTTP answer's content-type and
 * content-encoding headers. It returns `std::nullopt` when the answer carries protobuf, and
 * otherwise a `ConnectError` naming what arrived. The `answer` helper builds each `HttpResponse`
 * from a status, a header list and a body. The tests cover the accepted spellings, a table of
 * rejected answers with their exact codes and messages, and which of two duplicate content-type
 * headers decides.
 */
#include "volume_client/unary_success.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vireo::volume_client {
namespace {

// The body defaults to empty, so answers built without one are expected to report 0 bytes in the
// messages.
HttpResponse answer(std::uint16_t status, HeaderList headers, std::string body = "") {
  HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

TEST(UnarySuccessTest, ProtoAnswersAreSuccessesWhateverTheirCaseAndParameters) {
  // Matching ignores letter case, surrounding spaces and tabs, and any parameters after ';', so
  // each of these counts as application/proto. The header name is matched in either case too
  // ("Content-Type" here, "content-type" below).
  const std::string_view types[] = {"application/proto", "Application/Proto", "APPLICATION/PROTO",
                                    "application/proto; charset=binary", " application/proto\t;x=y"};
  for (std::string_view type : types) {
    SCOPED_TRACE(type);
    EXPECT_EQ(unary_success_mismatch(answer(200, {{"Content-Type", std::string(type)}}, "\x08\x01")), std::nullopt);
  }
  // An encoding of identity in any case, or an empty one, counts as no compression. A 204 with an
  // empty body passes as well.
  for (std::string_view coding : {"identity", "IDENTITY", ""}) {
    SCOPED_TRACE(coding);
    EXPECT_EQ(unary_success_mismatch(
                  answer(204, {{"content-type", "application/proto"}, {"content-encoding", std::string(coding)}})),
              std::nullopt);
  }
}

TEST(UnarySuccessTest, AnswersOfAnotherKindNameWhatArrived) {
  struct Case {
    std::string_view name;
    HttpResponse response;
    ConnectCode code;
    std::string message;
  };
  // Each message quotes the header value, the status and the body length; for example "<html>log
  // in</html>" is 19 bytes. Here, other application/ subtypes and an unasked-for encoding expect
  // `ConnectCode::internal`, while text types, a missing or empty header and a bare "application/"
  // expect `ConnectCode::unknown`.
  const Case cases[] = {
      {"captive portal page", answer(200, {{"content-type", "text/html; charset=utf-8"}}, "<html>log in</html>"),
       ConnectCode::unknown,
       R"(invalid content-type "text/html; charset=utf-8" in a 200 answer of 19 bytes; expecting "application/proto")"},
      {"no content type", answer(200, {}), ConnectCode::unknown,
       R"(no content-type in a 200 answer of 0 bytes; expecting "application/proto")"},
      {"no content type, 204", answer(204, {{"x-other", "1"}}), ConnectCode::unknown,
       R"(no content-type in a 204 answer of 0 bytes; expecting "application/proto")"},
      {"empty content type", answer(200, {{"content-type", ""}}), ConnectCode::unknown,
       R"(invalid content-type "" in a 200 answer of 0 bytes; expecting "application/proto")"},
      {"bare application/", answer(200, {{"content-type", "application/"}}), ConnectCode::unknown,
       R"(invalid content-type "application/" in a 200 answer of 0 bytes; expecting "application/proto")"},
      {"the JSON codec", answer(200, {{"content-type", "application/json"}}, "{}"), ConnectCode::internal,
       R"(invalid content-type "application/json" in a 200 answer of 2 bytes; expecting "application/proto")"},
      {"a lookalike protobuf type", answer(201, {{"content-type", "application/x-protobuf"}}), ConnectCode::internal,
       R"(invalid content-type "application/x-protobuf" in a 201 answer of 0 bytes; expecting "application/proto")"},
      {"a prefix of the right type", answer(200, {{"content-type", "application/protobuf"}}), ConnectCode::internal,
       R"(invalid content-type "application/protobuf" in a 200 answer of 0 bytes; expecting "application/proto")"},
      {"control characters are escaped", answer(200, {{"content-type", "text/\"x\"\x01"}}), ConnectCode::unknown,
       R"(invalid content-type "text/\"x\"\u{1}" in a 200 answer of 0 bytes; expecting "application/proto")"},
      {"a compressed answer nobody asked for",
       answer(200, {{"content-type", "application/proto"}, {"content-encoding", "gzip"}}, "\x1f\x8b"),
       ConnectCode::internal, R"(unexpected content-encoding "gzip" in a 200 answer of 2 bytes; none was asked for)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unary_success_mismatch(c.response), ConnectError(c.code, c.message));
  }
}

TEST(UnarySuccessTest, OnlyTheFirstContentTypeCounts) {
  // With two content-type headers only the first is read: proto then html passes, while html then
  // proto is rejected.
  EXPECT_EQ(unary_success_mismatch(
                answer(200, {{"content-type", "application/proto"}, {"content-type", "text/html"}})),
            std::nullopt);
  EXPECT_TRUE(unary_success_mismatch(
                  answer(200, {{"content-type", "text/html"}, {"content-type", "application/proto"}})).has_value());
}

}  // namespace
}  // namespace vireo::volume_client
