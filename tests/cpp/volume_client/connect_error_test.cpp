/*
 * Table-driven tests for two helpers: json_string_field, which pulls a string value for a key out
 * of a raw JSON body, and parse_connect_error, which turns an HTTP status and body into a
 * ConnectError. Each row carries a name, and SCOPED_TRACE attaches it to any failure, so one loop
 * covers every row. The field rows pin the escapes that are accepted and the inputs that yield
 * nullopt, such as surrogates, bad hex, unterminated text and non-UTF-8 bodies. The parse rows pin
 * how a code from the body, the fallback code from the status and a whole-body message combine.
 */
#include "volume_client/connect_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vireo::volume_client {
namespace {

struct FieldCase {
  std::string_view name;
  std::string_view body;
  std::string_view key;
  std::optional<std::string_view> value;
};

// A row expecting std::nullopt means the lookup fails outright; the "empty value" row keeps that
// apart from a found empty string.
const FieldCase kFieldCases[] = {
    {"plain", R"({"code":"not_found","message":"gone"})", "message", "gone"},
    {"whitespace around colon", "{\"code\" \t\n:\r\n \"x\"}", "code", "x"},
    {"unicode whitespace is skipped", "{\"code\"\u00a0:\u2003\"x\"}", "code", "x"},
    {"missing key", R"({"message":"m"})", "code", std::nullopt},
    {"no colon", R"({"code" "x"})", "code", std::nullopt},
    {"value not a string", R"({"code":5,"message":"m"})", "code", std::nullopt},
    {"value null", R"({"code":null})", "code", std::nullopt},
    {"key only as prefix of another", R"({"codes":"x"})", "code", std::nullopt},
    {"simple escapes", R"({"m":"a\"b\/c\\d\be\ff\ng\rh\ti"})", "m", "a\"b/c\\d\be\ff\ng\rh\ti"},
    {"unicode escape", R"({"m":"a\u00e9b"})", "m", "a\xC3\xA9" "b"},
    {"unicode escape upper hex", R"({"m":"\u00E9"})", "m", "\xC3\xA9"},
    {"unicode escape with plus", R"({"m":"\u+0e9"})", "m", "\xC3\xA9"},
    {"lone plus is not hex", R"({"m":"\u+"})", "m", std::nullopt},
    {"unicode escape NUL", R"({"m":"a\u0000b"})", "m", std::string_view("a\0b", 3)},
    {"unicode escape three bytes", R"({"m":"\u20ac"})", "m", "\xE2\x82\xAC"},
    {"surrogate pair refused", R"({"m":"\ud83d\ude00"})", "m", std::nullopt},
    {"lone low surrogate refused", R"({"m":"\udc00"})", "m", std::nullopt},
    {"non hex escape", R"({"m":"\u00g0"})", "m", std::nullopt},
    {"short escape at end", R"({"m":"\u00)", "m", std::nullopt},
    {"unknown escape", R"({"m":"\x41"})", "m", std::nullopt},
    {"backslash at end", "{\"m\":\"abc\\", "m", std::nullopt},
    {"unterminated", R"({"m":"abc)", "m", std::nullopt},
    {"raw utf8 kept", "{\"m\":\"caf\xC3\xA9\"}", "m", "caf\xC3\xA9"},
    {"non utf8 body", "{\"m\":\"ok\"}\xFF", "m", std::nullopt},
    {"first occurrence counts even nested", R"({"d":{"code":"x"},"code":"internal"})", "code", "x"},
    {"first occurrence may be a value", R"({"a":"code","code":"x"})", "code", std::nullopt},
    {"empty value", R"({"m":""})", "m", ""},
};

TEST(JsonStringFieldTest, Cases) {
  for (const auto& c : kFieldCases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got = json_string_field(c.body, c.key);
    // An expected empty string still has a value, so the "empty value" row takes this branch and
    // must return "" rather than nullopt.
    if (c.value) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.value);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

struct ParseCase {
  std::string_view name;
  std::uint16_t status;
  std::string_view body;
  ConnectCode code;
  std::string_view message;
};

// With no code in the body, the code comes from the status (409 gives aborted, 401
// unauthenticated); when the message cannot be read, the whole body becomes the message, with each
// bad UTF-8 sequence replaced by one replacement character (EF BF BD). The nested row gives
// unknown because the first "code" found is "x", not the later "internal".
const ParseCase kParseCases[] = {
    {"code from body wins over status", 404, R"({"code":"not_found","message":"no such volume"})",
     ConnectCode::not_found, "no such volume"},
    {"html body", 503, "<html>busy</html>", ConnectCode::unavailable, "<html>busy</html>"},
    {"message only: code from status", 409, R"({"message":"conflict"})", ConnectCode::aborted, "conflict"},
    {"code only: empty message", 500, R"({"code":"aborted"})", ConnectCode::aborted, ""},
    {"nested code first", 500, R"({"details":{"code":"x"},"code":"internal","message":"m"})",
     ConnectCode::unknown, "m"},
    {"unknown code string", 400, R"({"code":"teapot","message":"m"})", ConnectCode::unknown, "m"},
    {"surrogate message and no code: whole body", 502, R"({"message":"\ud800"})", ConnectCode::unavailable,
     R"({"message":"\ud800"})"},
    {"invalid utf8 body replaced", 500, "bad \xFF\xC3 end", ConnectCode::unknown,
     "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
    {"truncated sequence is one replacement", 500, "x\xE2\x82", ConnectCode::unknown, "x\xEF\xBF\xBD"},
    {"empty body", 401, "", ConnectCode::unauthenticated, ""},
};

TEST(ParseConnectErrorTest, Cases) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    ConnectError error = parse_connect_error(c.status, c.body);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
  }
}

}  // namespace
}  // namespace vireo::volume_client
