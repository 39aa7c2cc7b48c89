/*
 * Encodes CBOR heads: the major type goes in the top three bits of the initial byte, and the
 * argument goes either in its low five bits or in 1, 2, 4 or 8 big-endian bytes after it.
 */
#include "volume_upload/cbor_writer.h"

namespace vireo::volume_upload {

void CborWriter::head(std::uint8_t major, std::uint64_t argument) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  int extension_bytes = 0;
  // Example: a 300-byte text gives head size 3, so the bytes are 0x60|25 = 0x79, then 0x01 0x2C.
  switch (cbor_head_size(argument)) {
    case 1: out_.push_back(static_cast<char>(initial | argument)); return;
    case 2: out_.push_back(static_cast<char>(initial | 24)); extension_bytes = 1; break;
    case 3: out_.push_back(static_cast<char>(initial | 25)); extension_bytes = 2; break;
    case 5: out_.push_back(static_cast<char>(initial | 26)); extension_bytes = 4; break;
    default: out_.push_back(static_cast<char>(initial | 27)); extension_bytes = 8; break;
  }
  for (int i = extension_bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>(argument >> (8 * i)));
}

void CborWriter::byte_string(std::string_view bytes) {
  head(2, bytes.size());
  out_.append(bytes);
}

void CborWriter::text_string(std::string_view utf8) {
  head(3, utf8.size());
  out_.append(utf8);
}

}  // namespace vireo::volume_upload
