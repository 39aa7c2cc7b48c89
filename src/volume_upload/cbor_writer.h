// CborWriter: appends CBOR data items (RFC 8949) to a byte string, with definite lengths and the
// shortest argument encoding — the subset that the data-pack header is made of.
//
//   std::string out;
//   CborWriter cbor(out);
//   cbor.map_header(1);
//   cbor.text_string("total_body_len");
//   cbor.unsigned_int(5);
//
// Only unsigned integers, byte strings, text strings, arrays and maps are written; the caller
// supplies well-formed nesting (a map header followed by that many key/value items). Text is
// written as given: the caller passes valid UTF-8.
//
// Thread safety: a writer is a view over its output string; use one per string and thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vireo::volume_upload {

// The number of bytes of the head that carries `value` as its argument: 1 below 24, 2 below 256,
// 3 below 65,536, 5 below 2^32, else 9. It is also the encoded size of the unsigned integer
// `value` and the head size of a string, array or map of that length.
[[nodiscard]] constexpr std::size_t cbor_head_size(std::uint64_t value) noexcept {
  if (value < 24) return 1;
  if (value <= 0xff) return 2;
  if (value <= 0xffff) return 3;
  if (value <= 0xffffffffULL) return 5;
  return 9;
}

class CborWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit CborWriter(std::string& out) noexcept : out_(out) {}

  // Major type 0.
  void unsigned_int(std::uint64_t value) { head(0, value); }
  // Major type 2: the head with the length, then the bytes.
  void byte_string(std::string_view bytes);
  // Major type 3: the head with the UTF-8 length, then the text.
  void text_string(std::string_view utf8);
  // Major type 4: an array of `count` items, which the caller writes next.
  void array_header(std::uint64_t count) { head(4, count); }
  // Major type 5: a map of `pairs` key/value pairs, which the caller writes next.
  void map_header(std::uint64_t pairs) { head(5, pairs); }

 private:
  void head(std::uint8_t major, std::uint64_t argument);

  std::string& out_;
};

}  // namespace vireo::volume_upload
