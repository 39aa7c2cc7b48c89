// Data packs: members appended by the builder, the sealed object read back by an independent
// reader as a consumer of the pack would read it (magic, header length, the CBOR header, member
// ranges), and members looked up through the pack index (entry_for, packed_content_ref).
//
// The input scripts the builder: each step appends fresh bytes or a member again, under its true
// BLAKE3 or a made-up hash, with a pack size limit to test `fits` against.
//
// Invariants: `fits` is exact (true iff the pack sealed with the candidate stays within the limit)
// and `sealed_size` is the object's length; the object is "VDP1", a little-endian header length,
// one canonical CBOR map {"entries": [...], "total_body_len": n} and the body; entries are sorted
// by hash without duplicates, each range lies in the body and holds the bytes first appended
// under that hash; entry_for finds every member and nothing else; the pack id is the object's
// BLAKE3.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "volume_client/content_hash.h"
#include "volume_upload/data_pack.h"

namespace vu = vireo::volume_upload;
using vireo::volume_client::ContentHash;

namespace {

// Reads the canonical CBOR the pack header is made of; any deviation fails the run.
class HeaderReader {
 public:
  explicit HeaderReader(std::string_view bytes) : bytes_(bytes) {}

  // The head's argument, checked to be of major type `major` in its shortest encoding.
  std::uint64_t head(int major) {
    const auto initial = next_byte();
    FUZZ_CHECK((initial >> 5) == major);
    const int info = initial & 0x1F;
    if (info < 24) return static_cast<std::uint64_t>(info);
    FUZZ_CHECK(info <= 27);
    const int width = 1 << (info - 24);
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | next_byte();
    const std::uint64_t smallest = info == 24 ? 24 : (std::uint64_t{1} << (8 * (width / 2)));
    FUZZ_CHECK(value >= smallest);  // shortest form
    return value;
  }
  std::string_view string(int major) {
    const std::uint64_t length = head(major);
    FUZZ_CHECK(length <= bytes_.size() - at_);
    const std::string_view out = bytes_.substr(at_, length);
    at_ += length;
    return out;
  }
  void key(std::string_view expected) { FUZZ_CHECK(string(3) == expected); }
  [[nodiscard]] std::size_t at() const { return at_; }

 private:
  std::uint8_t next_byte() {
    FUZZ_CHECK(at_ < bytes_.size());
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

ContentHash hash_from(FuzzedDataProvider& input) {
  ContentHash hash{};
  for (auto& byte : hash) byte = input.ConsumeIntegral<std::uint8_t>();
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  vu::DataPackBuilder builder;
  std::map<ContentHash, std::string> members;  // hash -> the bytes first appended under it
  std::vector<ContentHash> order;

  const int steps = input.ConsumeIntegralInRange<int>(0, 40);
  for (int step = 0; step < steps; ++step) {
    std::string bytes;
    ContentHash hash{};
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
      case 1:  // fresh bytes, honest hash
        bytes = input.ConsumeRandomLengthString(300);
        hash = vireo::volume_client::blake3(bytes);
        break;
      case 2:  // fresh bytes under a made-up hash (or one that collides with a member)
        bytes = input.ConsumeRandomLengthString(300);
        hash = hash_from(input);
        break;
      default:  // a member again
        if (order.empty()) continue;
        hash = order[input.ConsumeIntegralInRange<std::size_t>(0, order.size() - 1)];
        bytes = members[hash];
        break;
    }
    const bool fresh = !members.contains(hash);
    const std::uint64_t before = builder.sealed_size();
    const std::uint64_t limit = input.ConsumeIntegral<std::uint64_t>();
    if (fresh) {
      // `fits` must answer for the pack as it would be sealed with the candidate: exactly its size.
      vu::DataPackBuilder probe = builder;
      FUZZ_CHECK(probe.append(hash, bytes));
      const std::uint64_t after = probe.sealed_size();
      FUZZ_CHECK(after >= before + bytes.size());
      FUZZ_CHECK(builder.fits(bytes.size(), after));
      FUZZ_CHECK(!builder.fits(bytes.size(), after - 1));
      FUZZ_CHECK(builder.fits(bytes.size(), limit) == (after <= limit));
    }
    FUZZ_CHECK(builder.append(hash, bytes));
    if (fresh) {
      members.emplace(hash, bytes);
      order.push_back(hash);
    } else {
      FUZZ_CHECK(builder.sealed_size() == before);  // content is stored once
    }
    FUZZ_CHECK(builder.entry_count() == members.size());
  }

  const std::uint64_t expected_size = builder.sealed_size();
  const vu::SealedDataPack pack = std::move(builder).seal();
  const std::string& object = *pack.data();
  FUZZ_CHECK(object.size() == expected_size);
  FUZZ_CHECK(pack.hash() == vireo::volume_client::blake3(object));
  FUZZ_CHECK(pack.id() == vireo::volume_client::hash_hex(pack.hash()));

  // The object, read back.
  FUZZ_CHECK(object.size() >= 8 && object.starts_with("VDP1"));
  std::uint32_t header_length = 0;
  for (int i = 3; i >= 0; --i) header_length = (header_length << 8) | static_cast<std::uint8_t>(object[4 + i]);
  FUZZ_CHECK(header_length <= object.size() - 8);
  const std::size_t body_start = 8 + header_length;
  HeaderReader header(std::string_view(object).substr(8, header_length));
  FUZZ_CHECK(header.head(5) == 2);
  header.key("entries");
  const std::uint64_t count = header.head(4);
  FUZZ_CHECK(count == members.size());
  FUZZ_CHECK(pack.entries().size() == count);
  std::optional<ContentHash> previous;
  for (std::uint64_t i = 0; i < count; ++i) {
    FUZZ_CHECK(header.head(5) == 3);
    header.key("hash");
    const std::string_view hash_bytes = header.string(2);
    FUZZ_CHECK(hash_bytes.size() == 32);
    ContentHash hash{};
    std::copy(hash_bytes.begin(), hash_bytes.end(), hash.begin());
    header.key("length");
    const std::uint64_t length = header.head(0);
    header.key("offset");
    const std::uint64_t offset = header.head(0);
    FUZZ_CHECK(!previous || *previous < hash);  // sorted, no duplicates
    previous = hash;

    auto member = members.find(hash);
    FUZZ_CHECK(member != members.end());
    FUZZ_CHECK(length == member->second.size());
    FUZZ_CHECK(offset <= object.size() - body_start && length <= object.size() - body_start - offset);
    FUZZ_CHECK(object.compare(body_start + offset, length, member->second) == 0);

    const vu::PackIndexEntry& entry = pack.entries()[i];
    FUZZ_CHECK(entry.hash == hash && entry.length == length && entry.offset == body_start + offset);
    auto found = pack.entry_for(hash);
    FUZZ_CHECK(found && *found == entry);
    auto ref = pack.packed_content_ref(hash);
    FUZZ_CHECK(ref.has_value() && ref->has_packed());
    FUZZ_CHECK(ref->packed().pack().offset() == entry.offset && ref->packed().pack().size() == length);
    FUZZ_CHECK(ref->packed().pack().pack_id() == pack.id());
  }
  header.key("total_body_len");
  FUZZ_CHECK(header.head(0) == object.size() - body_start);
  FUZZ_CHECK(header.at() == header_length);

  // A hash the pack does not hold is not found.
  const ContentHash stranger = hash_from(input);
  if (!members.contains(stranger)) {
    FUZZ_CHECK(!pack.entry_for(stranger));
    FUZZ_CHECK(!pack.packed_content_ref(stranger));
  }
  const auto ref = pack.uploaded_ref();
  FUZZ_CHECK(ref.is_pack && ref.size == object.size() && ref.hash == pack.id());
  return 0;
}
