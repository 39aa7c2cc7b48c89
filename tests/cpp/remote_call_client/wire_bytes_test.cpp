// Pins the exact bytes of the messages whose encoding has edge cases: explicit presence, oneof
// arms set to empty values, packed repeats and map entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_call_client/direct_call_request.h"
#include "vireo/common/v1/error.pb.h"
#include "vireo/runtime/v1/remote_call.pb.h"
#include "vireo/server/v1/auth.pb.h"

namespace {

using namespace vireo;

// Renders each byte as two lowercase hex digits separated by single spaces, so "\x0a\x01" becomes
// "0a 01" and an empty string stays empty. The expected bytes below are written in this form, so a
// failing comparison prints readably.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// One encoding case: a label for the trace, a captureless lambda (which converts to the plain
// function pointer) that builds and serializes a message, and the exact expected bytes in hex()
// form.
struct EncodeCase {
  const char* name;
  std::string (*encode)();
  const char* bytes;
};

const EncodeCase kEncodeCases[] = {
    {"enqueue with empty input keeps the nested message and its empty data arm",
     [] {
       runtime::v1::EnqueueRemoteCallRequest request;
       request.set_function("f");
       // Setting the data arm to an empty string still selects it, so the nested input is written
       // with a zero-length data field inside rather than dropped.
       request.mutable_input()->set_data("");
       return request.SerializeAsString();
     },
     "0a 01 66 12 02 0a 00"},
    {"enqueue with an empty function name writes only the input",
     [] {
       runtime::v1::EnqueueRemoteCallRequest request;
       request.mutable_input()->set_data("ab");
       return request.SerializeAsString();
     },
     "12 04 0a 02 61 62"},
    {"text arm set to empty is written",
     [] {
       runtime::v1::RemoteCallInput input;
       input.set_text("");
       return input.SerializeAsString();
     },
     "12 00"},
    {"poll with empty cursor carries only the call id",
     [] {
       runtime::v1::PollRemoteCallRequest request;
       request.set_call_id("c1");
       return request.SerializeAsString();
     },
     "0a 02 63 31"},
    {"poll with cursor",
     [] {
       runtime::v1::PollRemoteCallRequest request;
       request.set_call_id("c");
       request.set_cursor("7");
       return request.SerializeAsString();
     },
     "0a 01 63 12 01 37"},
    {"purge of an empty function name still sends field 1",
     [] {
       runtime::v1::PurgeQueueRequest request;
       request.set_function("");
       return request.SerializeAsString();
     },
     "0a 00"},
    {"purge all",
     [] {
       runtime::v1::PurgeQueueRequest request;
       request.set_all(true);
       return request.SerializeAsString();
     },
     "10 01"},
    {"call function request repeats the function with each chunk",
     [] {
       runtime::v1::CallFunctionRequest request;
       request.set_function("f");
       request.set_input_chunk(std::string("\0", 1));
       return request.SerializeAsString();
     },
     "0a 01 66 12 01 00"},
    {"permissions are one packed record",
     [] {
       server::v1::GetInternalWorkingTokenRequest request;
       // 36 needs one varint byte (0x24) like the others, so the packed record is eight bytes
       // long, one per permission.
       for (int p : {2, 3, 4, 36, 11, 12, 14, 6}) request.add_requested_permissions(p);
       return request.SerializeAsString();
     },
     "0a 08 02 03 04 24 0b 0c 0e 06"},
    {"no permissions encode as an empty message",
     [] { return server::v1::GetInternalWorkingTokenRequest().SerializeAsString(); },
     ""},
    {"explicit presence: empty optional strings are written, absent ones are not",
     [] {
       common::v1::VireoError error;
       // The expected bytes begin with two-byte tags because these field numbers exceed 15, which
       // no longer fits a one-byte tag. The fields left unset add nothing.
       error.set_display_primary_key("");
       error.set_resolver("r");
       return error.SerializeAsString();
     },
     "aa 06 00 ca 06 01 72"},
    {"purge response map entry",
     [] {
       runtime::v1::PurgeQueueResponse response;
       (*response.mutable_items_removed_by_function())["f"] = 2;
       return response.SerializeAsString();
     },
     "0a 05 0a 01 66 10 02"},
};

TEST(WireBytes, Encoding) {
  for (const auto& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.encode()), c.bytes);
  }
}

// Builds a byte string from int values. Values above 127, such as 0xff, are narrowed to char and
// keep their low eight bits.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(WireBytes, UnknownStatusValueDecodesAndKeepsRawValue) {
  runtime::v1::PollRemoteCallResponse response;
  // 0x08 is field 1 as a varint. The value 7 is accepted and kept as the raw enum value instead of
  // failing the parse.
  ASSERT_TRUE(response.ParseFromString(bytes({0x08, 0x07})));
  EXPECT_EQ(static_cast<int>(response.status()), 7);
  // Ten bytes is how a negative int32 is written as a varint, sign-extended to 64 bits, and the
  // parse must read it back as -1.
  ASSERT_TRUE(response.ParseFromString(bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})));
  EXPECT_EQ(static_cast<int>(response.status()), -1);
}

TEST(WireBytes, OptionalFieldsStayAbsentUnlessOnTheWire) {
  common::v1::VireoError error;
  // Only message and the empty display_primary_key are on the wire. The empty one still reports
  // presence; the others report none.
  ASSERT_TRUE(error.ParseFromString(bytes({0x1a, 0x01, 'm', 0xaa, 0x06, 0x00})));
  EXPECT_EQ(error.message(), "m");
  EXPECT_TRUE(error.has_display_primary_key());
  EXPECT_EQ(error.display_primary_key(), "");
  EXPECT_FALSE(error.has_display_primary_key_fqn());
  EXPECT_FALSE(error.has_feature());
  EXPECT_FALSE(error.has_resolver());
  EXPECT_FALSE(error.has_exception());
}

TEST(WireBytes, ErrorCodeAndCategoryAreRelayedWhateverTheirValue) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    int category;
  };
  // The bytes 0xb9 0x60 are the varint 0x39 + 0x60 × 128 = 12345. Zero values are omitted under
  // implicit presence, so the empty input round-trips to empty bytes.
  const Case cases[] = {
      {"zero values are not written", "", 0, 0},
      {"unnamed positive values", bytes({0x08, 0xb9, 0x60, 0x10, 0x07}), 12345, 7},
      {"negative values", bytes({0x08, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x10, 0x01}), -2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::v1::VireoError error;
    ASSERT_TRUE(error.ParseFromString(c.bytes));
    EXPECT_EQ(static_cast<int>(error.code()), c.code);
    EXPECT_EQ(static_cast<int>(error.category()), c.category);
    // Re-serializing must reproduce the input byte for byte, so the relayed values keep their
    // varint width and field order.
    EXPECT_EQ(hex(error.SerializeAsString()), hex(c.bytes));
  }
}

TEST(WireBytes, RepeatedMapKeyKeepsLastValue) {
  runtime::v1::PurgeQueueResponse response;
  // Two entries share the key "f"; parsing keeps a single entry holding the later value, 9.
  ASSERT_TRUE(response.ParseFromString(
      bytes({0x0a, 0x05, 0x0a, 0x01, 'f', 0x10, 0x02, 0x0a, 0x05, 0x0a, 0x01, 'f', 0x10, 0x09})));
  ASSERT_EQ(response.items_removed_by_function().size(), 1u);
  EXPECT_EQ(response.items_removed_by_function().at("f"), 9u);
}

TEST(WireBytes, UnknownFieldsAreSkipped) {
  runtime::v1::EnqueueRemoteCallResponse response;
  // Only call_id is read. The varint field before it and the empty length-delimited field after it
  // are skipped without failing the parse.
  ASSERT_TRUE(response.ParseFromString(bytes({0x10, 0x05, 0x0a, 0x01, 'x', 0x1a, 0x00})));
  EXPECT_EQ(response.call_id(), "x");
}

struct BadInput {
  const char* name;
  std::string bytes;
};

TEST(WireBytes, MalformedInputIsRefused) {
  // Each input breaks one rule of the wire format: tag 0 names no field; a length of 5 is followed
  // by one byte; a varint's continuation bit points past the end; and in a string field, 0xc3 is
  // followed by a byte that is not a UTF-8 continuation byte.
  const BadInput cases[] = {
      {"zero field number", bytes({0x00, 0x01})},
      {"length past the end", bytes({0x0a, 0x05, 'a'})},
      {"truncated varint", bytes({0x08, 0xff})},
      {"invalid UTF-8 in a string", bytes({0x1a, 0x02, 0xc3, 0x28})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::v1::PollRemoteCallResponse response;  // field 3 is the cursor (string)
    EXPECT_FALSE(response.ParseFromString(c.bytes));
  }
}

}  // namespace

// The hand-written direct-call request must put exactly the generated message's bytes on the wire.
namespace {

// Joins the buffer's slices, in order, into one string. A failed Dump is reported as a test
// failure.
std::string dump(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

TEST(WireBytes, DirectCallRequestMatchesTheGeneratedMessage) {
  struct Case {
    std::string function;
    std::string input;
  };
  // The cases cover an empty function and input, lengths over 127 that need two-byte length
  // prefixes, and 70000 bytes, which needs a three-byte prefix.
  const Case cases[] = {
      {"f", std::string("\0", 1)}, {"", ""},  {"", "abc"}, {"fn", ""},
      {std::string(200, 'n'), std::string(300, 'i')}, {"f", std::string(70000, '\xff')},
  };
  for (const auto& c : cases) {
    // Labels each case by its two sizes; for example, a 200-byte function with a 300-byte input
    // traces as 200000300.
    SCOPED_TRACE(c.function.size() * 1000000 + c.input.size());
    runtime::v1::CallFunctionRequest generated;
    generated.set_function(c.function);
    generated.set_input_chunk(c.input);
    // The input lives in a shared string so that its use count can show who still holds it.
    auto owner = std::make_shared<const std::string>(c.input);
    grpc::ByteBuffer buffer;
    {
      remote_call_client::DirectCallRequest request{c.function, remote_call_client::InputBytes(*owner, owner)};
      ASSERT_TRUE(remote_call_client::serialize_direct_call_request(request, &buffer).ok());
    }
    EXPECT_EQ(dump(buffer), generated.SerializeAsString());
    // Clearing the buffer drops its slices, and only after that may the count fall back to 1.
    buffer.Clear();
    EXPECT_EQ(owner.use_count(), 1);  // the slice released its hold on the input
  }
}

}  // namespace
