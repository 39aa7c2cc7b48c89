// Data packs: many small members stored back to back in one immutable object that starts with a
// self-describing header.
//
// Object layout: "VDP1", the header length H (u32 little-endian), the header (one CBOR map:
// "entries" → array of {"hash": 32-byte string, "length": uint, "offset": uint} sorted by hash,
// "total_body_len" → uint; offsets relative to the body), then the body (members in append order).
//
//   DataPackBuilder builder;
//   if (!builder.fits(bytes.size(), max_pack_bytes)) { /* seal this one, start a new one */ }
//   (void)builder.append(blake3(bytes), bytes);          // identical content is stored once
//   SealedDataPack pack = std::move(builder).seal();
//   std::optional<PackIndexEntry> member = pack.entry_for(hash);   // absolute offset in the object
//
// `fits` is exact and constant-time: it answers whether the sealed object would stay within the
// limit, byte for byte, without encoding the header. Thread safety: a builder is owned by one
// task; a sealed pack is immutable and may be shared freely (its bytes are reference-counted).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "volume_client/error.h"
#include "volume_upload/content_hash.h"
#include "volume_upload/upload_model.h"

namespace vireo::volume_upload {

// One member of a pack.
struct PackIndexEntry {
  // BLAKE3 of the member's bytes.
  ContentHash hash{};
  // From the start of the body while the pack is open, from the start of the object once sealed.
  std::uint64_t offset = 0;
  std::uint32_t length = 0;

  friend bool operator==(const PackIndexEntry&, const PackIndexEntry&) = default;
};

class SealedDataPack;

class DataPackBuilder {
 public:
  // Whether one more member of `length` bytes keeps the sealed object within `max_pack_bytes`:
  // false above 2^32 - 1 bytes; otherwise true exactly when
  //   32 + (body + length) + (entries_cbor_len + 54 + size(length) + size(body))
  //      + size(N + 1) + size(body + length) <= max_pack_bytes,
  // size() being the CBOR head size. The candidate counts even if its content is already present.
  [[nodiscard]] bool fits(std::uint64_t length, std::uint64_t max_pack_bytes) const noexcept;

  // Adds a member whose BLAKE3 is `hash`. A hash already present is ignored (content is stored
  // once). Returns false, changing nothing, for a member longer than 2^32 - 1 bytes, which the
  // 32-bit length field cannot describe; callers test `fits` first and never see that.
  [[nodiscard]] bool append(const ContentHash& hash, std::string_view bytes);

  // Sorts the entries by hash, writes the object in one buffer and makes the offsets absolute.
  [[nodiscard]] SealedDataPack seal() &&;

  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] std::size_t entry_count() const noexcept { return entries_.size(); }
  [[nodiscard]] std::uint64_t body_size() const noexcept { return body_.size(); }
  // The exact length the object would have if sealed now.
  [[nodiscard]] std::uint64_t sealed_size() const noexcept;

 private:
  struct HashOfHash {
    std::size_t operator()(const ContentHash& hash) const noexcept;
  };

  std::string body_;
  std::vector<PackIndexEntry> entries_;
  std::unordered_set<ContentHash, HashOfHash> seen_;
  // The CBOR bytes the member maps will take in the header.
  std::uint64_t entries_cbor_len_ = 0;
};

class SealedDataPack {
 public:
  // Sorted by hash; offsets absolute within the object.
  [[nodiscard]] const std::vector<PackIndexEntry>& entries() const noexcept { return entries_; }
  // The complete object.
  [[nodiscard]] const std::shared_ptr<const std::string>& data() const noexcept { return data_; }
  // BLAKE3 of the complete object.
  [[nodiscard]] const ContentHash& hash() const noexcept { return hash_; }
  // The pack id: the hash in lower-case hex.
  [[nodiscard]] std::string id() const { return hash_hex(hash_); }
  // The pack's object key: "<first two characters of the id>/<id>".
  [[nodiscard]] std::string object_key() const { return object_key_for(id()); }

  // The member whose hash is `hash` (binary search, all 32 bytes compared), if any.
  [[nodiscard]] std::optional<PackIndexEntry> entry_for(const ContentHash& hash) const noexcept;

  // The pack as a stored object: its key, id, object length and the pack flag.
  [[nodiscard]] UploadedRef uploaded_ref() const;

  // The `packed` content reference of the member with `member_hash`: its hash (hex) and size, and
  // the pack's key and id with the member's absolute offset and length. A member the pack does not
  // hold is the transport error "sealed pack is missing an appended file".
  [[nodiscard]] std::expected<v2::ContentRef, volume_client::VolumeClientError> packed_content_ref(
      const ContentHash& member_hash) const;

 private:
  friend class DataPackBuilder;
  SealedDataPack(std::vector<PackIndexEntry> entries, std::shared_ptr<const std::string> data, const ContentHash& hash)
      : entries_(std::move(entries)), data_(std::move(data)), hash_(hash) {}

  std::vector<PackIndexEntry> entries_;
  std::shared_ptr<const std::string> data_;
  ContentHash hash_;
};

}  // namespace vireo::volume_upload
