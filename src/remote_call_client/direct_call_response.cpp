/*
 * Finds the feather_stream field of a received CallFunctionResponse without copying its bytes.
 * SliceReader walks the message's slices, and the loop validates and skips every field,
 * remembering the offset and size of the last top-level field 1. The result is a ResultChunk that
 * keeps the whole ByteBuffer with that range, or an empty string when the field is absent or
 * empty. Inside SliceReader, byte() and skip() advance the slice index, the position within the
 * slice, the absolute offset and the remaining count together.
 */
#include "remote_call_client/direct_call_response.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vireo::remote_call_client {
namespace {

// Reads a message spread over several slices, tracking the absolute offset.
class SliceReader {
 public:
  // remaining_ starts as the total of all slice sizes; empty slices add nothing and are stepped
  // over when reached.
  explicit SliceReader(const std::vector<grpc::Slice>& slices) : slices_(slices) {
    for (const auto& slice : slices) remaining_ += slice.size();
  }

  [[nodiscard]] bool at_end() const noexcept { return remaining_ == 0; }
  [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return remaining_; }

  std::optional<std::uint8_t> byte() {
    if (remaining_ == 0) return std::nullopt;
    // A loop rather than a single step, so that empty slices are passed over; remaining_ > 0
    // ensures a later slice still has a byte.
    while (position_ == slices_[index_].size()) {
      ++index_;
      position_ = 0;
    }
    const std::uint8_t value = slices_[index_].begin()[position_++];
    ++offset_;
    --remaining_;
    return value;
  }

  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    // At most ten bytes are read, at shifts 0, 7, ..., 63.
    for (int shift = 0; shift < 70; shift += 7) {
      auto next = byte();
      if (!next) return std::nullopt;
      // At shift 63 only bit 0 of the tenth byte fits in 64 bits, so the mask 0x7e catches bits 1
      // to 6, which would be lost.
      if (shift == 63 && (*next & 0x7e) != 0) return std::nullopt;  // more than 64 bits
      value |= static_cast<std::uint64_t>(*next & 0x7f) << shift;
      if ((*next & 0x80) == 0) return value;
    }
    return std::nullopt;  // longer than ten bytes
  }

  // Returns false without moving when fewer than count bytes remain, which callers report as
  // truncation.
  bool skip(std::uint64_t count) {
    if (count > remaining_) return false;
    offset_ += count;
    remaining_ -= count;
    while (count > 0) {
      const std::size_t here = slices_[index_].size() - position_;
      // Strict less-than: when count equals what is left of this slice, the reader moves on to the
      // next slice at position 0, the same state byte() expects.
      if (count < here) {
        position_ += count;
        return true;
      }
      count -= here;
      ++index_;
      position_ = 0;
    }
    return true;
  }

 private:
  const std::vector<grpc::Slice>& slices_;
  std::size_t index_ = 0;
  std::size_t position_ = 0;
  std::size_t offset_ = 0;
  std::size_t remaining_ = 0;
};

constexpr std::uint64_t kFeatherStreamField = 1;
// Tags and the lengths of length-delimited fields are 32-bit varints: five bytes at most. A longer
// spelling (padded with 0x80 continuation bytes) is refused by protobuf's own parsers, so it is
// by this one too.
constexpr std::size_t kMaxTagBytes = 5;
constexpr std::size_t kMaxLengthBytes = 5;
// Unknown fields may be groups; groups nest at most this deep, as any message does.
constexpr std::size_t kMaxGroupDepth = 100;

}  // namespace

std::expected<ResultChunk, std::string> decode_direct_call_response(grpc::ByteBuffer message) {
  std::vector<grpc::Slice> slices;
  // Dump is skipped for an empty message, which leaves no slices and decodes to an empty result.
  if (message.Length() > 0 && !message.Dump(&slices).ok()) return std::unexpected(std::string("unreadable message"));
  SliceReader reader(slices);
  std::optional<std::pair<std::size_t, std::size_t>> feather_stream;  // offset, size
  std::vector<std::uint64_t> open_groups;  // field numbers of the unknown groups being skipped
  while (!reader.at_end()) {
    // tag_start lets the tag's byte length be checked, so a tag padded to six bytes with 0x80
    // bytes is refused even though its value fits.
    const std::size_t tag_start = reader.offset();
    auto tag = reader.varint();
    if (!tag) return std::unexpected(std::string("invalid varint"));
    // Field numbers stop at 2^29 - 1.
    if (*tag > UINT32_MAX || reader.offset() - tag_start > kMaxTagBytes) {
      return std::unexpected(std::string("invalid tag"));
    }
    // The low three bits are the wire type and the rest is the field number; tag 0x0a gives field
    // 1 with wire type 2.
    const std::uint64_t field = *tag >> 3;
    const auto wire_type = static_cast<int>(*tag & 7);
    if (field == 0) return std::unexpected(std::string("invalid field number 0"));
    // Fields inside an unknown group are not top level, so a field 1 nested there is skipped like
    // any other field.
    const bool top_level = open_groups.empty();
    if (top_level && field == kFeatherStreamField && wire_type != 2) {
      return std::unexpected(std::string("invalid wire type"));
    }
    bool ok = true;
    switch (wire_type) {
      case 3:
        // The depth check comes before the push, so at most 100 groups are open at once.
        if (open_groups.size() == kMaxGroupDepth) return std::unexpected(std::string("recursion limit reached"));
        open_groups.push_back(field);
        break;
      case 4:
        // An end-group tag must match the field number of the innermost open group; at top level
        // there is nothing to close.
        if (top_level || open_groups.back() != field) return std::unexpected(std::string("unexpected end group tag"));
        open_groups.pop_back();
        break;
      case 0:
        ok = reader.varint().has_value();
        break;
      case 1:
        ok = reader.skip(8);
        break;
      case 2: {
        const std::size_t length_start = reader.offset();
        auto length = reader.varint();
        if (length && reader.offset() - length_start > kMaxLengthBytes) {
          return std::unexpected(std::string("invalid length"));
        }
        // Checked before skip so that the error names the cause; a length varint that fails to
        // parse also lands here.
        if (!length || *length > reader.remaining()) return std::unexpected(std::string("length past the end"));
        // emplace replaces any earlier field 1, so the last one wins. The stored offset is the
        // absolute start of the bytes, so 0a 03 61 62 63 records offset 2 and size 3.
        if (top_level && field == kFeatherStreamField) feather_stream.emplace(reader.offset(), static_cast<std::size_t>(*length));
        ok = reader.skip(*length);
        break;
      }
      case 5:
        ok = reader.skip(4);
        break;
      default:
        return std::unexpected(std::string("invalid wire type"));
    }
    // ok is false only when a varint or a fixed-width value runs out of bytes.
    if (!ok) return std::unexpected(std::string("truncated field"));
  }
  if (!open_groups.empty()) return std::unexpected(std::string("unterminated group"));
  // An absent or empty field returns a chunk that does not hold the received buffer.
  if (!feather_stream || feather_stream->second == 0) return ResultChunk(std::string());
  // The buffer moves into the chunk and keeps alive the slices that the offset and size refer to.
  return ResultChunk(std::move(message), feather_stream->first, feather_stream->second);
}

}  // namespace vireo::remote_call_client
