// Pins the wire bytes of the volume schema's presence, oneof and packing edge cases.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vireo/volume/v2/volume.pb.h"
#include "volume_client/commit_result.h"
#include "volume_client/protobuf_codec.h"

namespace vireo::volume_client {
namespace {

namespace v2 = ::vireo::volume::v2;

// Builds a byte string from small ints, so values above 127 such as 0xac pass through the char
// cast.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A failed encoding fails the current test but still returns an empty string, so the comparison of
// the case still runs.
std::string encode(const google::protobuf::MessageLite& message) {
  auto encoded = encode_message(message);
  EXPECT_TRUE(encoded.has_value());
  return encoded.value_or("");
}

// Each case pairs a builder lambda with the exact bytes it must encode to. The lambda runs inside
// the loop, so any failure carries the case name.
struct EncodeCase {
  std::string_view name;
  std::function<std::string()> encode;
  std::string expected;
};

TEST(WireBytesTest, Encodings) {
  // Each tag is the protobuf field number times 8 plus the wire type; for example 0x12 is field 2
  // length-delimited and 0x20 is field 4 varint. The cases show where explicit presence writes a
  // default that was set, such as 0 or "", while plain scalar defaults are dropped.
  const EncodeCase cases[] = {
      {"intent without ref omits field 3",
       [] {
         v2::CommitIntent intent;
         intent.set_commit_id("c");
         return encode(intent);
       },
       bytes({0x12, 0x01, 'c'})},
      {"intent with empty ref sends field 3 with length 0",
       [] {
         v2::CommitIntent intent;
         intent.set_commit_id("c");
         intent.set_ref("");
         return encode(intent);
       },
       bytes({0x12, 0x01, 'c', 0x1a, 0x00})},
      {"base_version_id set to 0 is sent",
       [] {
         v2::CommitIntent intent;
         intent.set_base_version_id(0);
         return encode(intent);
       },
       bytes({0x20, 0x00})},
      {"base_sequence_number unset is not sent", [] { return encode(v2::CommitIntent()); }, ""},
      {"list volumes kind 0 is sent",
       [] {
         v2::ListVolumesRequest request;
         request.set_volume_kind(0);
         return encode(request);
       },
       bytes({0x20, 0x00})},
      {"list volumes defaults send nothing",
       [] {
         v2::ListVolumesRequest request;
         request.set_limit(0);
         request.set_cursor("");
         return encode(request);
       },
       ""},
      {"directory node is field 3 with an empty body",
       [] {
         v2::FileNode node;
         node.mutable_directory();
         return encode(node);
       },
       bytes({0x1a, 0x00})},
      {"empty content is field 1 with an empty body",
       [] {
         v2::ContentRef content;
         content.mutable_empty();
         return encode(content);
       },
       bytes({0x0a, 0x00})},
      {"removed inodes are packed",
       [] {
         // 300 encodes as the varint 0xac 0x02: its low seven bits, 44, get the continuation bit
         // to give 0xac, then 300>>7 = 2. The packed body of field 3 is therefore 1 + 2 = 3 bytes.
         v2::InodeDeltaList list;
         list.add_removed_inodes(1);
         list.add_removed_inodes(300);
         return encode(list);
       },
       bytes({0x1a, 0x03, 0x01, 0xac, 0x02})},
      {"version selector with no variant is an empty message",
       [] {
         v2::GetVolumeRequest request;
         request.mutable_version();
         return encode(request);
       },
       bytes({0x12, 0x00})},
      {"version selector version_id 0 is sent (oneof presence)",
       [] {
         // version_id is in a oneof, so setting it to 0 still selects that variant, and it is
         // written.
         v2::VersionSelector selector;
         selector.set_version_id(0);
         return encode(selector);
       },
       bytes({0x10, 0x00})},
      {"version selector ref",
       [] {
         v2::VersionSelector selector;
         selector.set_ref("main");
         return encode(selector);
       },
       bytes({0x0a, 0x04, 'm', 'a', 'i', 'n'})},
      {"metadata mode 0 is sent, uid/gid unset are not",
       [] {
         v2::FileMetadata metadata;
         metadata.set_mode(0);
         return encode(metadata);
       },
       bytes({0x08, 0x00})},
      {"inline data oneof with empty bytes is sent",
       [] {
         v2::GetFileResponse response;
         response.set_inline_data("");
         return encode(response);
       },
       bytes({0x1a, 0x00})},
      {"uploaded deltas variant is field 10",
       [] {
         v2::CommitIntent intent;
         // The nested message's two bytes are wrapped under field 10 with a length of 2.
         intent.mutable_uploaded_deltas()->set_kind(v2::OBJECT_KIND_COMMIT_INTENT);
         return encode(intent);
       },
       bytes({0x52, 0x02, 0x20, 0x03})},
      {"fields in ascending number order",
       [] {
         // The setters run out of order, but the encoder writes fields by ascending number: volume
         // (1), commit_id (2), ref (3), author (7), then the empty path_deltas (8).
         v2::CommitIntent intent;
         intent.set_author("a");
         intent.mutable_path_deltas();
         intent.set_ref("r");
         intent.mutable_volume()->set_name("v");
         intent.set_commit_id("c");
         return encode(intent);
       },
       bytes({0x0a, 0x03, 0x12, 0x01, 'v', 0x12, 0x01, 'c', 0x1a, 0x01, 'r', 0x3a, 0x01, 'a', 0x42, 0x00})},
      {"get commit status field 3 false is not sent",
       [] {
         v2::GetCommitStatusRequest request;
         request.set_commit_id("x");
         // include_diff has no explicit presence, so false is dropped even after being set.
         request.set_include_diff(false);
         return encode(request);
       },
       bytes({0x12, 0x01, 'x'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.expected);
  }
}

TEST(WireBytesTest, RemovedInodesDecodeFromUnpackedForm) {
  // Field 3 appears as a separate varint (0x18) for each value, which is the unpacked form. The
  // decoder must accept it as well as the packed form the encoder produces.
  auto list = decode_response<v2::InodeDeltaList>(bytes({0x18, 0x01, 0x18, 0xac, 0x02}));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->removed_inodes_size(), 2);
  EXPECT_EQ(list->removed_inodes(0), 1u);
  EXPECT_EQ(list->removed_inodes(1), 300u);
}

TEST(WireBytesTest, GetFileResponseWithoutContentDecodes) {
  // The bytes hold an empty file message and not_modified written as 0, with no content variant.
  // Decoding leaves content unset instead of failing.
  auto response = decode_response<v2::GetFileResponse>(bytes({0x0a, 0x00, 0x30, 0x00}));
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->has_file());
  EXPECT_EQ(response->content_case(), v2::GetFileResponse::CONTENT_NOT_SET);
  EXPECT_FALSE(response->not_modified());
}

TEST(WireBytesTest, OutOfRangeCommitResultReadsAsUnspecified) {
  // Field 3 carries 7, which is outside the enum. read_commit_result maps it to
  // COMMIT_RESULT_UNSPECIFIED and the name helpers follow, while 3 reads as rebase_required.
  auto status = decode_response<v2::CommitStatus>(bytes({0x18, 0x07}));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(read_commit_result(status->result()), v2::COMMIT_RESULT_UNSPECIFIED);
  EXPECT_EQ(commit_result_name(status->result()), "Unspecified");
  EXPECT_EQ(read_commit_result(3), v2::COMMIT_RESULT_REBASE_REQUIRED);
  EXPECT_EQ(commit_result_snake_name(3), "rebase_required");
}

TEST(WireBytesTest, UnknownFieldsAndUnknownOneofTagsAreSkipped) {
  // VolumeRef {name: "v"} followed by field 15 (varint) and field 9 (length-delimited).
  auto ref = decode_response<v2::VolumeRef>(bytes({0x12, 0x01, 'v', 0x78, 0x05, 0x4a, 0x01, 'z'}));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->name(), "v");
  // ContentRef with an unknown oneof tag 9 only: decodes with no variant.
  auto content = decode_response<v2::ContentRef>(bytes({0x4a, 0x00}));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->content_case(), v2::ContentRef::CONTENT_NOT_SET);
}

TEST(WireBytesTest, EmptyBodyIsTheDefaultMessageAndGarbageIsADecodingError) {
  // A zero-length body is a valid encoding with every field unset, so it decodes to the default
  // message.
  auto empty = decode_response<v2::ListVolumesResponse>("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->volumes_size(), 0);

  // Field 1 declares 5 bytes but only 1 follows, so parsing fails. The error has kind decoding and
  // names the full message type.
  auto broken = decode_response<v2::ListVolumesResponse>(bytes({0x0a, 0x05, 0x01}));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), VolumeClientError::Kind::decoding);
  EXPECT_NE(broken.error().message().find("vireo.volume.v2.ListVolumesResponse"), std::string::npos);
}

TEST(WireBytesTest, OptionalFieldsRoundTripPresence) {
  v2::VersionInfo version;
  // parent_id is optional, so a round trip keeps set-to-0 apart from unset.
  version.set_parent_id(0);
  auto decoded = decode_response<v2::VersionInfo>(encode(version));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->has_parent_id());
  auto absent = decode_response<v2::VersionInfo>(encode(v2::VersionInfo()));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_parent_id());
}

}  // namespace
}  // namespace vireo::volume_client
