// Commit-intent frames: the deltas of a large commit, written by encode_path_intent_frames and
// read back as the volume service reads the uploaded object (varint length, CommitDeltasObject,
// repeated), plus the intent's other pure pieces (dedupe_object_refs, is_whole_tree_replacement).
//
// The input scripts the upserts (path, optional metadata, content of each kind, object refs) and
// the removes; a count multiplier crosses the 1000-deltas-per-frame boundary now and then.
//
// Invariants: the object splits into whole frames with nothing left over, each a path-delta list
// of at most 1000 deltas, upserts first and only upserts or only removes per frame (one empty list
// when there is nothing); reading all frames gives back every delta in order, equal to
// path_file_delta / path_remove_delta of the input; deduplicated refs are sorted by key, unique,
// and the first of each key.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "quiet_protobuf.h"
#include "volume_upload/commit_intent_parts.h"
#include "volume_upload/path_intent_frames.h"

namespace vu = vireo::volume_upload;
namespace v2 = vireo::volume::v2;

namespace {

// Proto3 strings must be UTF-8 on the wire; paths reach the engine as Python str, so they are.
std::string text(FuzzedDataProvider& input, std::size_t max) {
  return vireo::common::utf8_lossy(input.ConsumeRandomLengthString(max));
}

vu::UploadedFile upsert(FuzzedDataProvider& input) {
  vu::UploadedFile file;
  file.path = text(input, 40);
  if (input.ConsumeBool()) {
    v2::FileMetadata metadata;
    if (input.ConsumeBool()) metadata.set_mode(input.ConsumeIntegral<std::uint32_t>());
    if (input.ConsumeBool()) metadata.set_uid(input.ConsumeIntegral<std::uint32_t>());
    if (input.ConsumeBool()) metadata.mutable_updated_at()->set_seconds(input.ConsumeIntegral<std::int64_t>());
    file.metadata = metadata;
  }
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: file.content.mutable_empty(); break;
    case 1: {
      auto* chunked = file.content.mutable_chunked();
      chunked->set_hash(text(input, 64));
      chunked->set_size(input.ConsumeIntegral<std::uint64_t>());
      for (int i = input.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
        auto* chunk = chunked->add_chunks();
        chunk->set_object_key(text(input, 20));
        chunk->set_offset(input.ConsumeIntegral<std::uint64_t>());
      }
      break;
    }
    case 2: {
      auto* packed = file.content.mutable_packed();
      packed->set_hash(text(input, 64));
      packed->mutable_pack()->set_offset(input.ConsumeIntegral<std::uint64_t>());
      packed->mutable_pack()->set_pack_id(text(input, 64));
      break;
    }
    default: break;  // no variant: missing content
  }
  for (int i = input.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
    file.object_refs.push_back(vu::UploadedRef{text(input, 8), text(input, 8),
                                               input.ConsumeIntegral<std::uint64_t>(), input.ConsumeBool()});
  }
  return file;
}

std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quiet_protobuf_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Copies of a short pattern reach past one frame without a huge input.
  const std::size_t repeat = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(1, 400) : 1;
  std::vector<vu::UploadedFile> upserts;
  std::vector<vu::PathRemove> removes;
  for (int i = input.ConsumeIntegralInRange<int>(0, 6); i > 0; --i) upserts.push_back(upsert(input));
  for (int i = input.ConsumeIntegralInRange<int>(0, 6); i > 0; --i) removes.push_back({text(input, 40), input.ConsumeBool()});
  if (repeat > 1) {
    const auto base_upserts = upserts;
    const auto base_removes = removes;
    for (std::size_t r = 1; r < repeat; ++r) {
      upserts.insert(upserts.end(), base_upserts.begin(), base_upserts.end());
      removes.insert(removes.end(), base_removes.begin(), base_removes.end());
    }
  }

  const std::string object = vu::encode_path_intent_frames(upserts, removes);
  std::size_t at = 0, next_upsert = 0, next_remove = 0, frames = 0;
  bool removes_started = false;
  while (at < object.size()) {
    auto length = read_varint(object, at);
    FUZZ_CHECK(length && *length <= object.size() - at);
    v2::CommitDeltasObject frame;
    FUZZ_CHECK(frame.ParseFromArray(object.data() + at, static_cast<int>(*length)));
    at += *length;
    ++frames;
    FUZZ_CHECK(frame.has_path_deltas());
    const v2::PathDeltaList& list = frame.path_deltas();
    FUZZ_CHECK(list.upserts_size() == 0 || list.removes_size() == 0);
    FUZZ_CHECK(static_cast<std::size_t>(list.upserts_size() + list.removes_size()) <= vu::kIntentFrameDeltas);
    if (list.upserts_size() > 0) FUZZ_CHECK(!removes_started);
    if (list.removes_size() > 0) removes_started = true;
    for (const auto& delta : list.upserts()) {
      FUZZ_CHECK(next_upsert < upserts.size());
      FUZZ_CHECK(same(delta, vu::path_file_delta(upserts[next_upsert])));
      FUZZ_CHECK(delta.path() == upserts[next_upsert].path && delta.mode() == 1);
      ++next_upsert;
    }
    for (const auto& delta : list.removes()) {
      FUZZ_CHECK(next_remove < removes.size());
      FUZZ_CHECK(delta.path() == removes[next_remove].path && delta.recursive() == removes[next_remove].recursive);
      ++next_remove;
    }
  }
  FUZZ_CHECK(at == object.size());
  FUZZ_CHECK(next_upsert == upserts.size() && next_remove == removes.size());
  const auto per_frame = [](std::size_t n) { return (n + vu::kIntentFrameDeltas - 1) / vu::kIntentFrameDeltas; };
  const std::size_t expected_frames = std::max<std::size_t>(1, per_frame(upserts.size()) + per_frame(removes.size()));
  FUZZ_CHECK(frames == expected_frames);

  // The object references the intent makes reachable.
  const auto refs = vu::dedupe_object_refs(upserts);
  std::set<std::string> keys;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    FUZZ_CHECK(keys.insert(refs[i].object_key).second);
    if (i > 0) FUZZ_CHECK(refs[i - 1].object_key < refs[i].object_key);
    bool first_found = false;
    for (const auto& file : upserts) {
      for (const auto& ref : file.object_refs) {
        if (ref.object_key == refs[i].object_key) {
          FUZZ_CHECK(ref == refs[i]);
          first_found = true;
          break;
        }
      }
      if (first_found) break;
    }
    FUZZ_CHECK(first_found);
  }
  for (const auto& file : upserts) {
    for (const auto& ref : file.object_refs) FUZZ_CHECK(keys.contains(ref.object_key));
  }

  const bool whole_tree = vu::is_whole_tree_replacement(removes);
  if (whole_tree) {
    FUZZ_CHECK(removes.size() == 1 && removes[0].recursive);
    FUZZ_CHECK(removes[0].path.find_first_not_of('/') == std::string::npos);
  }
  return 0;
}
