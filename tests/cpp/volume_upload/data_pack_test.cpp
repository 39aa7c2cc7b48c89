// Data packs: exact object bytes, `fits` agreeing byte for byte with the sealed size at every
// encoding boundary, lookups, and sealed packs decoded independently with cbor2 and blake3.
#include "volume_upload/data_pack.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "volume_upload/cbor_writer.h"

namespace vireo::volume_upload {
namespace {

using testing_support::hex_of;
using testing_support::lines_of;
using testing_support::run_python;

// A distinct stand-in hash per number; the builder trusts the hashes it is given.
ContentHash numbered_hash(std::uint64_t n) {
  // Writes n big-endian into the last eight bytes and fixes the first byte at 0x80, so numbered
  // hashes differ for every n and sort in the order of n.
  ContentHash hash{};
  for (int i = 0; i < 8; ++i) hash[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  hash[0] = 0x80;
  return hash;
}

// Sets only the first and last bytes and leaves the thirty bytes between them zero, so the first
// byte decides the sort order and the last byte separates hashes that share a first byte.
ContentHash hash_starting_with(std::uint8_t first, std::uint8_t last = 0) {
  ContentHash hash{};
  hash[0] = first;
  hash[31] = last;
  return hash;
}

// Reads the four bytes after the magic as a little-endian count; the Python check unpacks the same
// field with "<I".
std::uint32_t header_length_of(const std::string& object) {
  std::uint32_t h = 0;
  for (int i = 0; i < 4; ++i) h |= std::uint32_t{static_cast<unsigned char>(object[4 + i])} << (8 * i);
  return h;
}

// ASSERT inside a void helper only ends this helper, so a failed append stops the surrounding test
// only through gtest's fatal-failure state.
void append_ok(DataPackBuilder& builder, const ContentHash& hash, std::string_view bytes) {
  ASSERT_TRUE(builder.append(hash, bytes));
}

TEST(DataPackTest, OneFiveByteMemberHasTheExactLayout) {
  DataPackBuilder builder;
  const std::string content = "hello";
  append_ok(builder, blake3(content), content);
  SealedDataPack pack = std::move(builder).seal();

  std::string header;
  header += "\xa2";                                       // map(2)
  header += "\x67" "entries";                             // text(7)
  header += "\x81";                                       // array(1)
  header += "\xa3";                                       // map(3)
  header += "\x64" "hash" "\x58\x20";                     // text(4), bytes(32)
  for (auto b : blake3(content)) header.push_back(static_cast<char>(b));
  header += "\x66" "length" "\x05";                       // text(6), 5
  // A NUL inside a literal would end it when appended, so the zero value is added as a separate
  // char.
  header += std::string("\x66" "offset", 7) + '\0';       // text(6), 0
  header += "\x6e" "total_body_len" "\x05";               // text(14), 5
  ASSERT_EQ(header.size(), 82u);
  // The explicit length 8 keeps the three zero bytes; the prefix is the magic followed by the
  // header length 82 (0x52) in little-endian order.
  const std::string expected = std::string("VDP1\x52\0\0\0", 8) + header + content;

  EXPECT_EQ(hex_of(*pack.data()), hex_of(expected));
  EXPECT_EQ(pack.hash(), blake3(expected));
  ASSERT_EQ(pack.entries().size(), 1u);
  // Entries carry object-absolute offsets, here 8 + 82 = 90, while the header records the
  // body-relative offset 0.
  EXPECT_EQ(pack.entries()[0], (PackIndexEntry{blake3(content), 8 + 82, 5}));
  EXPECT_EQ(pack.data()->substr(pack.entries()[0].offset, 5), content);
}

TEST(DataPackTest, AnEmptyPackIsAValidObject) {
  DataPackBuilder builder;
  EXPECT_TRUE(builder.empty());
  // 8 prefix bytes plus a 26-byte header: map(2), "entries" with an empty array, and
  // "total_body_len" with the value 0.
  EXPECT_EQ(builder.sealed_size(), 34u);
  SealedDataPack pack = std::move(builder).seal();
  EXPECT_EQ(hex_of(*pack.data()), hex_of(std::string("VDP1\x1a\0\0\0", 8) + "\xa2\x67" "entries" "\x80\x6e" "total_body_len" + '\0'));
  EXPECT_TRUE(pack.entries().empty());
  EXPECT_FALSE(pack.entry_for(blake3("")));
}

TEST(DataPackTest, IdenticalContentIsStoredOnce) {
  DataPackBuilder builder;
  append_ok(builder, blake3("same"), "same");
  append_ok(builder, blake3("other"), "other");
  const std::uint64_t body = builder.body_size(), size = builder.sealed_size();
  append_ok(builder, blake3("same"), "same");
  EXPECT_EQ(builder.body_size(), body);
  EXPECT_EQ(builder.entry_count(), 2u);
  EXPECT_EQ(builder.sealed_size(), size);
  SealedDataPack pack = std::move(builder).seal();
  EXPECT_EQ(pack.data()->size(), size);
  EXPECT_EQ(pack.entries().size(), 2u);
}

TEST(DataPackTest, HeaderIsSortedByHashWhileTheBodyKeepsAppendOrder) {
  DataPackBuilder builder;
  append_ok(builder, hash_starting_with(3), "ccc");
  append_ok(builder, hash_starting_with(1), "a");
  append_ok(builder, hash_starting_with(2), "bb");
  SealedDataPack pack = std::move(builder).seal();
  // The body starts right after the prefix and header.
  const std::uint64_t start = 8 + header_length_of(*pack.data());
  EXPECT_EQ(pack.data()->substr(start), "cccabb");
  ASSERT_EQ(pack.entries().size(), 3u);
  // Entries are in hash order, but the offsets follow append order: "ccc" at 0, "a" at 3, "bb" at
  // 4.
  EXPECT_EQ(pack.entries()[0], (PackIndexEntry{hash_starting_with(1), start + 3, 1}));
  EXPECT_EQ(pack.entries()[1], (PackIndexEntry{hash_starting_with(2), start + 4, 2}));
  EXPECT_EQ(pack.entries()[2], (PackIndexEntry{hash_starting_with(3), start + 0, 3}));
  // The header keeps body-relative offsets: the first member map (hash 01...) says offset 3.
  const std::string first_member_tail = std::string("\x66" "length" "\x01" "\x66" "offset" "\x03");
  EXPECT_NE(pack.data()->find(first_member_tail), std::string::npos);
}

TEST(DataPackTest, EntryForFindsExactHashesOnly) {
  DataPackBuilder builder;
  // All four hashes end in 7, and the contents are "m0", "m16", "m32" and "m255".
  for (std::uint8_t first : {0x00, 0x10, 0x20, 0xff}) append_ok(builder, hash_starting_with(first, 7), "m" + std::to_string(first));
  SealedDataPack pack = std::move(builder).seal();
  ASSERT_TRUE(pack.entry_for(hash_starting_with(0x00, 7)));  // smallest
  ASSERT_TRUE(pack.entry_for(hash_starting_with(0xff, 7)));  // largest
  EXPECT_EQ(pack.entry_for(hash_starting_with(0x10, 7))->hash, hash_starting_with(0x10, 7));
  EXPECT_FALSE(pack.entry_for(hash_starting_with(0x18, 7)));  // between two entries
  // A lookup needs all 32 bytes to match, not only a matching first byte.
  EXPECT_FALSE(pack.entry_for(hash_starting_with(0x10, 8)));  // differs only in the last byte
  // This hash sorts after every entry, so the lookup has to handle running past the last element.
  ContentHash above_all = hash_starting_with(0xff, 8);
  EXPECT_FALSE(pack.entry_for(above_all));
}

// Appends one more member of `length` bytes to a copy, seals it, and checks that `fits` on the
// original says yes at exactly that size and no one byte below.
void expect_fits_is_exact(const DataPackBuilder& builder, std::uint64_t length) {
  DataPackBuilder grown = builder;
  // A numbered hash above any that a test builder uses, so the member is really added and does not
  // collapse into an existing hash.
  append_ok(grown, numbered_hash(0xfffffff0ULL + builder.entry_count()), std::string(length, 'z'));
  const std::uint64_t predicted = grown.sealed_size();
  const std::uint64_t sealed = std::move(grown).seal().data()->size();
  ASSERT_EQ(predicted, sealed);
  // fits(length, limit) holds exactly when the sealed size after one more member of that length is
  // at most the limit.
  EXPECT_TRUE(builder.fits(length, sealed));
  EXPECT_TRUE(builder.fits(length, sealed + 1));
  EXPECT_FALSE(builder.fits(length, sealed - 1));
}

// CBOR stores unsigned values below 24 in the initial byte, up to 255 with one extra byte, up to
// 65535 with two and beyond that with four. Each case puts a length, an offset, the total body
// length or the entry count on one side of such a step.
TEST(DataPackTest, FitsAgreesWithTheSealedSizeAcrossEncodingBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> members;  // lengths already in the pack
    std::uint64_t candidate;
  };
  const Case cases[] = {
      {"empty pack, empty member", {}, 0},
      {"length 23", {}, 23},
      {"length 24", {}, 24},
      {"length 255", {}, 255},
      {"length 256", {}, 256},
      {"length 65535", {}, 65535},
      {"length 65536", {}, 65536},
      {"offset 255", {255}, 1},
      {"offset 256", {256}, 1},
      {"offset 65535, body to 65536", {65535}, 1},
      {"offset 65536", {65536}, 0},
      {"total body crosses 256", {200}, 56},
      {"entry 23 to 24", std::vector<std::uint64_t>(23, 1), 1},
      {"entry 24 to 25", std::vector<std::uint64_t>(24, 1), 1},
      {"entry 255 to 256", std::vector<std::uint64_t>(255, 1), 1},
      {"entry 256 to 257", std::vector<std::uint64_t>(256, 1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPackBuilder builder;
    // Every member has its own numbered hash, so members with the same bytes still count as
    // separate entries. The assertion on entry_count in the 65,536-entry test confirms that
    // deduplication follows the hash.
    for (std::size_t i = 0; i < c.members.size(); ++i) append_ok(builder, numbered_hash(i), std::string(c.members[i], 'm'));
    expect_fits_is_exact(builder, c.candidate);
  }
}

TEST(DataPackTest, FitsAgreesAtSixtyFiveThousandFiveHundredThirtySixEntries) {
  DataPackBuilder builder;
  // All 65,534 members are the same byte "x" under distinct hashes; the entry count, not the
  // content, is what grows.
  for (std::uint64_t i = 0; i < 65534; ++i) append_ok(builder, numbered_hash(i), "x");
  for (std::uint64_t n : {65534, 65535}) {
    SCOPED_TRACE(n);  // the next entry makes the array 65,535 and then 65,536 long
    ASSERT_EQ(builder.entry_count(), n);
    expect_fits_is_exact(builder, 1);
    append_ok(builder, numbered_hash(n), "x");
  }
  const std::uint64_t size = builder.sealed_size();
  SealedDataPack pack = std::move(builder).seal();
  EXPECT_EQ(pack.data()->size(), size);
  EXPECT_EQ(pack.entries().size(), 65536u);
}

TEST(DataPackTest, FitsRefusesMembersBeyondThirtyTwoBits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  DataPackBuilder builder;
  // A length of 2^32 or more is refused even with no size limit, because the length field is
  // capped at 32 bits.
  EXPECT_FALSE(builder.fits(std::uint64_t{1} << 32, kMax));
  EXPECT_FALSE(builder.fits(kMax, kMax));
  EXPECT_TRUE(builder.fits((std::uint64_t{1} << 32) - 1, kMax));
  // 2^32 - 1 bytes: a 5-byte length, so 32 + L + 54 + 5 + 1 + 1 + 5 bytes in all.
  const std::uint64_t length = (std::uint64_t{1} << 32) - 1;
  // The terms in the comment above add up to 98, so length + 98 is the exact sealed size and one
  // byte less fails.
  EXPECT_TRUE(builder.fits(length, length + 98));
  EXPECT_FALSE(builder.fits(length, length + 97));
}

TEST(DataPackTest, FitsCountsContentThatIsAlreadyPresent) {
  DataPackBuilder builder;
  append_ok(builder, blake3("abc"), "abc");
  // Appending "abc" again would change nothing, yet the size test still reserves a new member.
  const std::uint64_t size = builder.sealed_size();
  EXPECT_FALSE(builder.fits(3, size));
  // The 3 body bytes, the 54 fixed bytes of a member map, and one byte each for a length and an
  // offset below 24. The array count and the total body length (6) still fit in one byte.
  EXPECT_TRUE(builder.fits(3, size + 3 + 54 + 1 + 1));
  append_ok(builder, blake3("abc"), "abc");
  // The duplicate really adds nothing; only fits is conservative.
  EXPECT_EQ(builder.sealed_size(), size);
}

TEST(DataPackTest, PackIdentityAndMemberReferences) {
  DataPackBuilder builder;
  append_ok(builder, blake3("first"), "first");
  append_ok(builder, blake3("second!"), "second!");
  SealedDataPack pack = std::move(builder).seal();
  // The pack id is the BLAKE3 hex of the whole sealed object.
  const std::string id = blake3_hex(*pack.data());
  EXPECT_EQ(pack.id(), id);
  EXPECT_EQ(pack.object_key(), id.substr(0, 2) + "/" + id);
  // The object key is the first two hex characters, a slash and the id. The final true marks the
  // ref as a pack, matching the is_pack flag on PlannedObject refs.
  EXPECT_EQ(pack.uploaded_ref(), (UploadedRef{id.substr(0, 2) + "/" + id, id, pack.data()->size(), true}));

  auto content = pack.packed_content_ref(blake3("second!"));
  ASSERT_TRUE(content);
  ASSERT_EQ(content->content_case(), v2::ContentRef::kPacked);
  const auto& packed = content->packed();
  EXPECT_EQ(packed.hash(), blake3_hex("second!"));
  EXPECT_EQ(packed.size(), 7u);
  EXPECT_EQ(packed.pack().object_key(), pack.object_key());
  EXPECT_EQ(packed.pack().pack_id(), id);
  // Inside the pack reference, size is the member's length, and the offset is absolute within the
  // object, as the substr below shows.
  EXPECT_EQ(packed.pack().size(), 7u);
  EXPECT_EQ(pack.data()->substr(packed.pack().offset(), packed.pack().size()), "second!");

  auto missing = pack.packed_content_ref(blake3("third"));
  ASSERT_FALSE(missing);
  // Asking for a hash that was never appended is reported as a transport error, not an empty
  // result.
  EXPECT_EQ(missing.error(), volume_client::VolumeClientError::transport("sealed pack is missing an appended file"));
}

TEST(DataPackTest, AppendRefusesMembersTheLengthFieldCannotHold) {
  // 4 GiB of address space that is never touched: the length check comes before any read.
  constexpr std::size_t kLength = std::size_t{1} << 32;
  // PROT_NONE makes any access to the bytes fault the process, and MAP_NORESERVE keeps the mapping
  // from committing memory.
  void* region = ::mmap(nullptr, kLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  DataPackBuilder builder;
  // 2^32 bytes is one more than the largest length that fits accepts.
  EXPECT_FALSE(builder.append(numbered_hash(1), std::string_view(static_cast<const char*>(region), kLength)));
  EXPECT_TRUE(builder.empty());
  EXPECT_EQ(builder.body_size(), 0u);
  ::munmap(region, kLength);
}

// The seed is fixed, so the same eight packs are built on every run. The script checks the magic,
// the key order, that re-encoding reproduces the header bytes, the body length, that hashes are
// sorted and unique, and each member's hash. It prints the id and the absolute offsets for
// comparison with entries().
TEST(DataPackTest, SealedPacksDecodeIndependently) {
  std::mt19937_64 random(5);
  std::vector<SealedDataPack> packs;
  std::string script = R"(
import blake3, cbor2, struct
def check(data):
    assert data[:4] == b"VDP1"
    (h,) = struct.unpack("<I", data[4:8])
    header_bytes = data[8:8 + h]
    header = cbor2.loads(header_bytes)
    assert list(header) == ["entries", "total_body_len"], list(header)
    assert cbor2.dumps(header) == header_bytes, "not the shortest definite encoding"
    body = data[8 + h:]
    assert header["total_body_len"] == len(body)
    hashes = [e["hash"] for e in header["entries"]]
    assert hashes == sorted(hashes) and len(set(hashes)) == len(hashes)
    out = [blake3.blake3(data).hexdigest()]
    for e in header["entries"]:
        assert list(e) == ["hash", "length", "offset"], list(e)
        member = body[e["offset"]:e["offset"] + e["length"]]
        assert len(member) == e["length"]
        assert blake3.blake3(member).digest() == e["hash"]
        out.append("%s %d %d" % (e["hash"].hex(), 8 + h + e["offset"], e["length"]))
    print(" ".join(out))
)";
  for (int p = 0; p < 8; ++p) {
    DataPackBuilder builder;
    std::vector<std::string> contents;
    for (int i = 0, n = 1 + static_cast<int>(random() % 40); i < n; ++i) {
      std::string content;
      // About one content in five repeats an earlier one with the same BLAKE3 hash, which
      // exercises deduplication and the uniqueness assertion in the script.
      if (!contents.empty() && random() % 5 == 0) {
        content = contents[random() % contents.size()];  // a duplicate
      } else {
        static constexpr std::size_t kLengths[] = {0, 1, 23, 24, 255, 256, 1000};
        // Half the lengths come from the CBOR boundary list and half are random from 0 to 63; the
        // bytes themselves are random.
        content.resize(random() % 2 ? kLengths[random() % std::size(kLengths)] : random() % 64);
        for (char& c : content) c = static_cast<char>(random());
      }
      contents.push_back(content);
      append_ok(builder, blake3(content), content);
    }
    packs.push_back(std::move(builder).seal());
    // Each pack goes to Python as hex and is checked on its own line of output.
    script += "check(bytes.fromhex('" + hex_of(*packs.back().data()) + "'))\n";
  }
  auto result = run_python(script);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  auto lines = lines_of(result.output);
  ASSERT_EQ(lines.size(), packs.size());
  for (std::size_t p = 0; p < packs.size(); ++p) {
    SCOPED_TRACE(p);
    std::string expected = packs[p].id();
    for (const auto& entry : packs[p].entries()) {
      // Built in entries() order, which must equal the sorted header order that Python walks.
      expected += " " + hash_hex(entry.hash) + " " + std::to_string(entry.offset) + " " + std::to_string(entry.length);
    }
    EXPECT_EQ(lines[p], expected);
  }
}

}  // namespace
}  // namespace vireo::volume_upload
