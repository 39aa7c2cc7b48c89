/*
 * Checks encode_path_intent_frames and path_file_delta. The encoded stream is a run of frames,
 * each a varint length followed by that many bytes of a CommitDeltasObject whose path_deltas case
 * is set. decode_frames splits a stream back into its PathDeltaList values, so tests can compare
 * frame sizes, order and contents, while other tests pin exact bytes and two-byte length prefixes.
 * Upsert fixtures come from upsert(i), so each expected delta can be rebuilt with path_file_delta
 * from the same input.
 */
#include "volume_upload/path_intent_frames.h"

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python_oracle.h"
#include "volume_upload/content_hash.h"

namespace vireo::volume_upload {
namespace {

using testing_support::hex_of;

// Reads a varint length and then that many body bytes. A short length or body breaks the loop and
// leaves bytes unread, so the check after the loop fails. Each frame must parse and must carry
// path_deltas rather than another case.
std::vector<v2::PathDeltaList> decode_frames(const std::string& frames) {
  std::vector<v2::PathDeltaList> lists;
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(frames.data()),
                                               static_cast<int>(frames.size()));
  while (!input.ExpectAtEnd()) {
    std::uint32_t length = 0;
    if (!input.ReadVarint32(&length)) break;
    std::string body;
    if (!input.ReadString(&body, static_cast<int>(length))) break;
    v2::CommitDeltasObject frame;
    EXPECT_TRUE(frame.ParseFromString(body));
    EXPECT_EQ(frame.deltas_case(), v2::CommitDeltasObject::kPathDeltas);
    lists.push_back(frame.path_deltas());
  }
  EXPECT_TRUE(input.ExpectAtEnd()) << "trailing bytes after the last whole frame";
  return lists;
}

// Builds a distinct upsert per index: the path and hash derive from i, the size is i, and only
// even i get metadata, with mode 0600 plus i % 8. For i = 4 that is octal 0604. Odd i leave
// metadata empty, which the bare delta below relies on.
UploadedFile upsert(int i) {
  UploadedFile file;
  file.path = "dir/file-" + std::to_string(i);
  auto* chunked = file.content.mutable_chunked();
  chunked->set_hash(blake3_hex(file.path));
  chunked->set_size(i);
  if (i % 2 == 0) file.metadata.emplace().set_mode(0600 + i % 8);
  return file;
}

TEST(PathFileDeltaTest, CarriesPathMetadataContentAndModeOne) {
  UploadedFile file = upsert(4);
  file.metadata->mutable_updated_at()->set_seconds(17);
  file.object_refs.push_back(UploadedRef{"ab/ab", "ab", 1, false});
  v2::PathFileDelta delta = path_file_delta(file);
  EXPECT_EQ(delta.path(), "dir/file-4");
  EXPECT_EQ(delta.mode(), 1);
  ASSERT_TRUE(delta.has_node());
  EXPECT_EQ(delta.node().node_case(), v2::FileNode::kRegular);
  EXPECT_EQ(delta.node().regular().content().SerializeAsString(), file.content.SerializeAsString());
  ASSERT_TRUE(delta.node().has_metadata());
  EXPECT_EQ(delta.node().metadata().SerializeAsString(), file.metadata->SerializeAsString());

  // upsert(3) is odd, so it has no metadata and the node must carry none.
  v2::PathFileDelta bare = path_file_delta(upsert(3));
  EXPECT_FALSE(bare.node().has_metadata());
  EXPECT_EQ(bare.node().node_case(), v2::FileNode::kRegular);
}

TEST(PathIntentFramesTest, GroupsUpsertsThenRemovesByAThousand) {
  struct Case {
    int upserts;
    int removes;
    std::vector<std::pair<int, int>> frames;  // (upserts, removes) per frame
  };
  // Each row gives the expected frames in order. Upserts fill frames of 1000 first, then removes
  // fill their own frames of 1000, and a frame never mixes the two in these cases. For 1000
  // upserts and 1001 removes that gives 1000 upserts, then 1000 removes, then 1 remove. An empty
  // input still yields one empty frame.
  const Case cases[] = {
      {2500, 1, {{1000, 0}, {1000, 0}, {500, 0}, {0, 1}}},
      {0, 0, {{0, 0}}},
      {1, 0, {{1, 0}}},
      {0, 1000, {{0, 1000}}},
      {1000, 1001, {{1000, 0}, {0, 1000}, {0, 1}}},
      {1001, 0, {{1000, 0}, {1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.upserts) + " upserts, " + std::to_string(c.removes) + " removes");
    std::vector<UploadedFile> upserts;
    for (int i = 0; i < c.upserts; ++i) upserts.push_back(upsert(i));
    std::vector<PathRemove> removes;
    // Every third remove, starting at index 0, is recursive, so both flag values pass through the
    // encoder.
    for (int i = 0; i < c.removes; ++i) removes.push_back(PathRemove{"gone/" + std::to_string(i), i % 3 == 0});

    auto lists = decode_frames(encode_path_intent_frames(upserts, removes));
    ASSERT_EQ(lists.size(), c.frames.size());
    // Running indexes across frames show that the deltas keep input order over frame boundaries,
    // not just within a frame.
    int next_upsert = 0, next_remove = 0;
    for (std::size_t f = 0; f < lists.size(); ++f) {
      ASSERT_EQ(lists[f].upserts_size(), c.frames[f].first) << "frame " << f;
      ASSERT_EQ(lists[f].removes_size(), c.frames[f].second) << "frame " << f;
      for (const auto& delta : lists[f].upserts()) {
        ASSERT_EQ(delta.SerializeAsString(), path_file_delta(upserts[next_upsert++]).SerializeAsString());
      }
      for (const auto& remove : lists[f].removes()) {
        EXPECT_EQ(remove.path(), removes[next_remove].path);
        EXPECT_EQ(remove.recursive(), removes[next_remove].recursive);
        ++next_remove;
      }
    }
    EXPECT_EQ(next_upsert, c.upserts);
    EXPECT_EQ(next_remove, c.removes);
  }
}

TEST(PathIntentFramesTest, ExactBytesOfSmallStreams) {
  // No deltas: one frame holding CommitDeltasObject{path_deltas: {}}.
  EXPECT_EQ(hex_of(encode_path_intent_frames({}, {})), "020a00");
  // One recursive remove of "a": varint 9, then field 1 (7 bytes) wrapping field 2 (5 bytes)
  // wrapping PathRemoveDelta{path: "a", recursive: true}.
  const PathRemove remove{"a", true};
  EXPECT_EQ(hex_of(encode_path_intent_frames({}, std::span(&remove, 1))), "090a0712050a01611001");
  // A non-recursive remove leaves the false flag out.
  const PathRemove plain{"a", false};
  // Dropping the two flag bytes shrinks each enclosing length by two: 9 becomes 7, 7 becomes 5,
  // and 5 becomes 3.
  EXPECT_EQ(hex_of(encode_path_intent_frames({}, std::span(&plain, 1))), "070a0512030a0161");
}

TEST(PathIntentFramesTest, LongFramesUseMultiByteLengthPrefixes) {
  std::vector<UploadedFile> upserts;
  for (int i = 0; i < 10; ++i) upserts.push_back(upsert(i));
  std::string frames = encode_path_intent_frames(upserts, {});
  v2::CommitDeltasObject expected;
  // Ten upserts are under the 1000-per-frame limit, so the whole stream should be this single
  // frame.
  for (const auto& file : upserts) *expected.mutable_path_deltas()->add_upserts() = path_file_delta(file);
  const std::string body = expected.SerializeAsString();
  ASSERT_GT(body.size(), 127u);
  ASSERT_LT(body.size(), 16384u);
  // A body of 128 to 16383 bytes takes exactly two varint bytes: the low 7 bits with the
  // continuation bit set, then the remaining bits. A 300-byte body would give 0xac 0x02.
  std::string prefix{static_cast<char>((body.size() & 0x7f) | 0x80), static_cast<char>(body.size() >> 7)};
  EXPECT_EQ(frames, prefix + body);
}

}  // namespace
}  // namespace vireo::volume_upload
