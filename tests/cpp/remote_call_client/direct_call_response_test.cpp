#include "remote_call_client/direct_call_response.h"

#include <gtest/gtest.h>

#include <vector>

#include "vireo/runtime/v1/remote_call.pb.h"

namespace vireo::remote_call_client {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The message cut into slices of at most `piece` bytes, as received data may be.
grpc::ByteBuffer sliced(const std::string& message, std::size_t piece) {
  std::vector<grpc::Slice> slices;
  for (std::size_t at = 0; at < message.size(); at += piece) {
    slices.emplace_back(message.substr(at, piece));
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

TEST(DirectCallResponse, DecodesLikeTheGeneratedMessage) {
  runtime::v1::CallFunctionResponse big;
  big.set_feather_stream(std::string(100'000, '\x5a') + "end");
  const std::string cases[] = {
      "",                                                       // no field: empty chunk
      bytes({0x0a, 0x00}),                                      // empty bytes
      bytes({0x0a, 0x03, 'a', 'b', 'c'}),                       // one value
      bytes({0x0a, 0x01, 'x', 0x0a, 0x02, 'y', 'z'}),           // repeated: the last one wins
      bytes({0x10, 0x96, 0x01, 0x0a, 0x01, 'q', 0x1d, 1, 2, 3, 4}),  // unknown varint and fixed32 fields
      bytes({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x22, 0x01, 'u', 0x0a, 0x01, 'k'}),  // fixed64 and bytes
      // an unknown group (its field 1 is not the result) and nested unknown groups
      bytes({0x1b, 0x0a, 0x01, 'n', 0x1c, 0x0a, 0x01, 'k'}),
      bytes({0x1b, 0x23, 0x08, 0x01, 0x24, 0x1c, 0x0a, 0x01, 'g'}),
      big.SerializeAsString(),
  };
  for (const auto& message : cases) {
    runtime::v1::CallFunctionResponse generated;
    ASSERT_TRUE(generated.ParseFromString(message));
    for (std::size_t piece : {1u, 2u, 3u, 7u, 4096u, 1u << 20}) {
      SCOPED_TRACE(::testing::Message() << message.size() << " bytes in pieces of " << piece);
      auto decoded = decode_direct_call_response(sliced(message, piece));
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(decoded->size(), generated.feather_stream().size());
      EXPECT_EQ(decoded->to_string(), generated.feather_stream());
    }
  }
}

TEST(DirectCallResponse, RefusesMalformedMessages) {
  struct Case {
    std::string message;
    const char* error;
  };
  const Case cases[] = {
      {bytes({0x00, 0x01}), "invalid field number 0"},
      {bytes({0x08, 0x01}), "invalid wire type"},  // field 1 as a varint
      {bytes({0x0b}), "invalid wire type"},        // a group
      {bytes({0x0a, 0x05, 'a'}), "length past the end"},
      {bytes({0x0a}), "length past the end"},
      {bytes({0x10, 0xff}), "truncated field"},
      {bytes({0x19, 1, 2}), "truncated field"},
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), "invalid varint"},
      {bytes({0xf8, 0xff, 0xff, 0xff, 0x1f, 0x00}), "invalid tag"},  // a field number past 2^29 - 1
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10, 0x00}), "invalid tag"},
      // field 1 (length-delimited) spelled in six bytes, then a well-formed "ac "
      {bytes({0x8a, 0x80, 0x80, 0x80, 0x80, 0x00, 0x03, 'a', 'c', ' '}), "invalid tag"},
      {bytes({0x0a, 0x83, 0x80, 0x80, 0x80, 0x80, 0x00, 'a', 'c', ' '}), "invalid length"},  // 3 in six bytes
      {bytes({0x1b, 0x0a, 0x00}), "unterminated group"},
      {bytes({0x1c}), "unexpected end group tag"},
      {bytes({0x1b, 0x24}), "unexpected end group tag"},  // ends a group that is not open
      {std::string(101, '\x1b') + std::string(101, '\x1c'), "recursion limit reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto decoded = decode_direct_call_response(sliced(c.message, 1));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace vireo::remote_call_client
