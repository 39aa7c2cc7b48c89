/*
 * Builds and reads data packs. The builder appends distinct members to one body and keeps a
 * running count of their header bytes, so fits and sealed_size are answered without encoding
 * anything. seal consumes the builder, encodes the header ahead of the body in hash order and
 * hashes the whole object. The sealed pack then finds members by hash and turns them into
 * stored-object and packed content references.
 */
#include "volume_upload/data_pack.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "volume_upload/cbor_writer.h"

namespace vireo::volume_upload {
namespace {

constexpr std::string_view kMagic = "VDP1";
constexpr std::uint64_t kMaxMemberLength = std::numeric_limits<std::uint32_t>::max();
// Magic and header length (8) plus the header's fixed part: map(2), "entries", "total_body_len".
constexpr std::uint64_t kFixedBytes = 32;
// A member map without its two integer values: map(3), "hash", bytes(32) head and digest,
// "length", "offset".
constexpr std::uint64_t kMemberMapFixedBytes = 54;

// Each map's fixed part is 1 + 5 + 34 + 7 + 7 = 54 bytes, so only the heads of the two integers
// vary. The 32 fixed bytes are likewise 8 + 1 + 8 + 15.
std::uint64_t member_map_size(std::uint64_t length, std::uint64_t offset) noexcept {
  return kMemberMapFixedBytes + cbor_head_size(length) + cbor_head_size(offset);
}

std::string_view bytes_of(const ContentHash& hash) noexcept {
  return {reinterpret_cast<const char*>(hash.data()), hash.size()};
}

}  // namespace

// Reads the 32 bytes as four 8-byte words through memcpy, so no unaligned load occurs. The value
// depends on host byte order, which only matters within this process's set.
std::size_t DataPackBuilder::HashOfHash::operator()(const ContentHash& hash) const noexcept {
  // BLAKE3 output is uniform; folding all four words keeps hand-made hashes that differ only
  // in their tail from sharing a bucket.
  std::uint64_t folded = 0;
  for (std::size_t at = 0; at < hash.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, hash.data() + at, sizeof word);
    folded ^= word;
  }
  return static_cast<std::size_t>(folded);
}

bool DataPackBuilder::fits(std::uint64_t length, std::uint64_t max_pack_bytes) const noexcept {
  if (length > kMaxMemberLength) return false;
  const std::uint64_t body = body_.size();
  // The candidate's offset is the current body size, and the entry count and body length each grow
  // by one member. The result is therefore sealed_size as it would be right after the append.
  const std::uint64_t size = kFixedBytes + (body + length) + (entries_cbor_len_ + member_map_size(length, body)) +
                             cbor_head_size(entries_.size() + 1) + cbor_head_size(body + length);
  return size <= max_pack_bytes;
}

std::uint64_t DataPackBuilder::sealed_size() const noexcept {
  return kFixedBytes + body_.size() + entries_cbor_len_ + cbor_head_size(entries_.size()) +
         cbor_head_size(body_.size());
}

bool DataPackBuilder::append(const ContentHash& hash, std::string_view bytes) {
  // The length check comes before the duplicate check, so an oversize duplicate is still refused.
  if (bytes.size() > kMaxMemberLength) return false;
  // A duplicate keeps the first copy's offset and still reports success.
  if (!seen_.insert(hash).second) return true;
  const std::uint64_t offset = body_.size();
  body_.append(bytes);
  entries_cbor_len_ += member_map_size(bytes.size(), offset);
  entries_.push_back(PackIndexEntry{hash, offset, static_cast<std::uint32_t>(bytes.size())});
  return true;
}

SealedDataPack DataPackBuilder::seal() && {
  std::sort(entries_.begin(), entries_.end(),
            [](const PackIndexEntry& a, const PackIndexEntry& b) { return a.hash < b.hash; });

  std::string object;
  // sealed_size is exact, so the buffer is allocated only once.
  object.reserve(sealed_size());
  object.append(kMagic);
  object.append(4, '\0');  // header length, filled in below
  CborWriter cbor(object);
  cbor.map_header(2);
  cbor.text_string("entries");
  cbor.array_header(entries_.size());
  for (const auto& entry : entries_) {
    cbor.map_header(3);
    cbor.text_string("hash");
    cbor.byte_string(bytes_of(entry.hash));
    cbor.text_string("length");
    cbor.unsigned_int(entry.length);
    cbor.text_string("offset");
    cbor.unsigned_int(entry.offset);
  }
  cbor.text_string("total_body_len");
  cbor.unsigned_int(body_.size());
  const std::uint64_t header_end = object.size();
  // H counts only the CBOR header, not the magic or the length field. Its four bytes are written
  // low byte first.
  const auto header_length = static_cast<std::uint32_t>(header_end - 8);
  for (int i = 0; i < 4; ++i) object[4 + i] = static_cast<char>(header_length >> (8 * i));
  object.append(body_);
  std::string().swap(body_);  // the body lives on in the object only

  const ContentHash hash = blake3(object);
  // Offsets become absolute only after hashing. They are not in ascending order, because the body
  // keeps append order while the entries follow hash order.
  for (auto& entry : entries_) entry.offset += header_end;
  return SealedDataPack(std::move(entries_), std::make_shared<const std::string>(std::move(object)), hash);
}

std::optional<PackIndexEntry> SealedDataPack::entry_for(const ContentHash& hash) const noexcept {
  // The binary search relies on the sort done in seal. Hashes are unique because the builder drops
  // duplicates.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), hash,
                             [](const PackIndexEntry& entry, const ContentHash& h) { return entry.hash < h; });
  if (it == entries_.end() || it->hash != hash) return std::nullopt;
  return *it;
}

UploadedRef SealedDataPack::uploaded_ref() const {
  const std::string pack_id = id();
  return UploadedRef{object_key_for(pack_id), pack_id, data_->size(), true};
}

std::expected<v2::ContentRef, volume_client::VolumeClientError> SealedDataPack::packed_content_ref(
    const ContentHash& member_hash) const {
  std::optional<PackIndexEntry> entry = entry_for(member_hash);
  if (!entry) return std::unexpected(volume_client::VolumeClientError::transport("sealed pack is missing an appended file"));
  const std::string pack_id = id();
  v2::ContentRef content;
  v2::PackedContentRef* packed = content.mutable_packed();
  packed->set_hash(hash_hex(member_hash));
  packed->set_size(entry->length);
  v2::PackEntryRef* pack = packed->mutable_pack();
  pack->set_object_key(object_key_for(pack_id));
  pack->set_pack_id(pack_id);
  pack->set_offset(entry->offset);
  pack->set_size(entry->length);
  return content;
}

}  // namespace vireo::volume_upload
