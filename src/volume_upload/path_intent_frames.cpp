/*
 * Turns uploaded files and removals into path deltas and packs them into a stream of
 * length-prefixed CommitDeltasObject frames. Upserts and removes go into separate frames, each
 * holding at most kIntentFrameDeltas deltas.
 */
#include "volume_upload/path_intent_frames.h"

#include <algorithm>
#include <cstdint>

namespace vireo::volume_upload {
namespace {

void append_frame(std::string& out, const v2::CommitDeltasObject& frame) {
  // The length is taken before the message is appended. For example, 300 encodes as 0xAC (300 &
  // 0x7f = 44, with the high bit set because 300 >> 7 = 2 remains), then 0x02.
  std::uint64_t length = frame.ByteSizeLong();
  do {
    auto byte = static_cast<std::uint8_t>(length & 0x7f);
    length >>= 7;
    out.push_back(static_cast<char>(length != 0 ? byte | 0x80 : byte));
  } while (length != 0);
  frame.AppendToString(&out);
}

}  // namespace

v2::PathFileDelta path_file_delta(const UploadedFile& file) {
  v2::PathFileDelta delta;
  delta.set_path(file.path);
  v2::FileNode* node = delta.mutable_node();
  if (file.metadata) *node->mutable_metadata() = *file.metadata;
  *node->mutable_regular()->mutable_content() = file.content;
  delta.set_mode(1);
  return delta;
}

v2::PathRemoveDelta path_remove_delta(const PathRemove& remove) {
  v2::PathRemoveDelta delta;
  delta.set_path(remove.path);
  delta.set_recursive(remove.recursive);
  return delta;
}

std::string encode_path_intent_frames(std::span<const UploadedFile> upserts, std::span<const PathRemove> removes) {
  std::string out;
  // Steps in groups of up to 1000, so 2500 upserts give frames of 1000, 1000 and 500; every upsert
  // frame comes before any remove frame.
  for (std::size_t start = 0; start < upserts.size(); start += kIntentFrameDeltas) {
    v2::CommitDeltasObject frame;
    auto* list = frame.mutable_path_deltas();
    for (const auto& file : upserts.subspan(start, std::min(kIntentFrameDeltas, upserts.size() - start))) {
      *list->add_upserts() = path_file_delta(file);
    }
    append_frame(out, frame);
  }
  for (std::size_t start = 0; start < removes.size(); start += kIntentFrameDeltas) {
    v2::CommitDeltasObject frame;
    auto* list = frame.mutable_path_deltas();
    for (const auto& remove : removes.subspan(start, std::min(kIntentFrameDeltas, removes.size() - start))) {
      *list->add_removes() = path_remove_delta(remove);
    }
    append_frame(out, frame);
  }
  // Calling mutable_path_deltas marks the field as set, so an empty commit still yields one frame
  // carrying an empty list rather than an empty stream.
  if (upserts.empty() && removes.empty()) {
    v2::CommitDeltasObject frame;
    frame.mutable_path_deltas();
    append_frame(out, frame);
  }
  return out;
}

}  // namespace vireo::volume_upload
