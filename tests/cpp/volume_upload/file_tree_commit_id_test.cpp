/*
 * Tests file_tree_commit_id, which maps a ref and a set of uploaded files to a 64-character hex
 * identity. A Python reference hashes a domain tag, the length-prefixed ref, and then, in path
 * order, each file's path, content digest, size and optional mode; random file sets must produce
 * the same result in both. Further tests show which fields change the identity, that empty content
 * hashes like zero bytes, and which file sets are refused with invalid_argument. The helpers build
 * UploadedFile values, and id_of unwraps a result, recording any error text as a test failure.
 */
#include "volume_upload/file_tree_commit_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "volume_upload/content_hash.h"

namespace vireo::volume_upload {
namespace {

using testing_support::hex_of;
using testing_support::lines_of;
using testing_support::run_python;
using volume_client::ConnectCode;
using volume_client::VolumeClientError;

// Records the BLAKE3 hex of the content and its size. Metadata is created only when a mode is
// given, so files without a mode have no metadata at all.
UploadedFile chunked(std::string path, std::string_view content, std::optional<std::uint32_t> mode = std::nullopt) {
  UploadedFile file;
  file.path = std::move(path);
  auto* ref = file.content.mutable_chunked();
  ref->set_hash(blake3_hex(content));
  ref->set_size(content.size());
  if (mode) {
    file.metadata.emplace();
    file.metadata->set_mode(*mode);
  }
  return file;
}

UploadedFile empty_file(std::string path) {
  UploadedFile file;
  file.path = std::move(path);
  file.content.mutable_empty();
  return file;
}

// On failure it still returns an empty string, so the comparison that follows runs and fails too.
std::string id_of(std::string_view ref, const std::vector<UploadedFile>& files) {
  auto id = file_tree_commit_id(ref, files);
  EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
  return id ? *id : "";
}

// The same algorithm written once more in Python over the `blake3` package.
constexpr std::string_view kPythonReference = R"(
import blake3, struct
def file_tree_commit_id(ref, files):
    h = blake3.blake3()
    h.update(b"vireo.source-code-file-tree.v2\x00")
    h.update(struct.pack(">Q", len(ref)) + ref)
    for path, digest, size, mode in sorted(files, key=lambda f: f[0]):
        h.update(struct.pack(">Q", len(path)) + path + bytes.fromhex(digest) + struct.pack(">Q", size))
        h.update(b"\x00" if mode is None else b"\x01" + struct.pack(">I", mode))
    return h.hexdigest()
)";

TEST(FileTreeCommitIdTest, MatchesAnIndependentPythonImplementation) {
  std::mt19937_64 random(99);
  // The names include non-ASCII and a space. Paths reach Python as hex UTF-8 bytes and are sorted
  // there as bytes, so agreement needs byte-wise ordering.
  const std::string_view names[] = {"a", "b", "src", "é", "水", "x.y", "README", "a b"};
  std::string script(kPythonReference);
  std::vector<std::pair<std::string, std::vector<UploadedFile>>> sets;
  for (int set = 0; set < 12; ++set) {
    // The refs cycle through "main", an empty ref and a non-ASCII branch name.
    std::string ref = set % 3 == 0 ? "main" : set % 3 == 1 ? "" : "feature/ü-" + std::to_string(set);
    std::vector<UploadedFile> files;
    std::string python_files;
    for (int i = 0, n = static_cast<int>(random() % 7); i < n; ++i) {
      // The middle component is the file index, so paths in one set are never equal and none lies
      // under another, which keeps every set a valid tree.
      std::string path = std::string(names[random() % std::size(names)]) + "/" + std::to_string(i) + "/" +
                         std::string(names[random() % std::size(names)]);
      UploadedFile file;
      std::string digest;
      std::uint64_t size;
      switch (random() % 3) {
        case 0:
          file = empty_file(path);
          digest = blake3_hex("");
          size = 0;
          break;
        case 1: {
          std::string content(random() % 100, 'q');
          file = chunked(path, content);
          digest = blake3_hex(content);
          size = content.size();
          break;
        }
        default: {
          file.path = path;
          auto* packed = file.content.mutable_packed();
          // The digest comes from an unrelated random string, and the size (up to 2^44) has no
          // link to it, since the identity only reads the declared values.
          digest = blake3_hex(std::to_string(random()));
          std::string upper = digest;
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          packed->set_hash(upper);  // upper case is accepted and decodes to the same bytes
          size = random() >> 20;
          packed->set_size(size);
        }
      }
      // updated_at is set here but never given to Python, so agreement also shows that timestamps
      // are ignored; only the mode is passed, or None.
      std::string mode = "None";
      if (random() % 2) {
        file.metadata.emplace();
        file.metadata->mutable_updated_at()->set_seconds(static_cast<std::int64_t>(random() >> 40));
        if (random() % 2) {
          std::uint32_t bits = static_cast<std::uint32_t>(random());
          file.metadata->set_mode(bits);
          mode = std::to_string(bits);
        }
      }
      // One Python tuple per file: path bytes, lowercase digest, size and mode.
      python_files += "(bytes.fromhex('" + hex_of(path) + "'), '" + digest + "', " + std::to_string(size) + ", " + mode + "),";
      files.push_back(std::move(file));
    }
    script += "print(file_tree_commit_id(bytes.fromhex('" + hex_of(ref) + "'), [" + python_files + "]))\n";
    sets.emplace_back(ref, std::move(files));
  }
  auto result = run_python(script);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  auto expected = lines_of(result.output);
  ASSERT_EQ(expected.size(), sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(id_of(sets[i].first, sets[i].second), expected[i]);
  }
}

TEST(FileTreeCommitIdTest, IgnoresInputOrderButSeesEveryIdentifyingField) {
  const std::vector<UploadedFile> base = {chunked("src/main.py", "print(1)", 0644), chunked("README", "hi"),
                                          empty_file("src/empty")};
  const std::string id = id_of("main", base);
  // 64 hex characters, a 32-byte digest.
  ASSERT_EQ(id.size(), 64u);

  std::vector<UploadedFile> reversed(base.rbegin(), base.rend());
  EXPECT_EQ(id_of("main", reversed), id);

  EXPECT_NE(id_of("dev", base), id);
  EXPECT_NE(id_of("", base), id);

  auto variant = [&](auto change) {
    std::vector<UploadedFile> files = base;
    change(files);
    return id_of("main", files);
  };
  // Each variant changes one identifying field: a path, a hash, a size, a mode value, whether a
  // mode is present, or the number of files.
  EXPECT_NE(variant([](auto& f) { f[0].path = "src/main.pz"; }), id);
  EXPECT_NE(variant([](auto& f) { f[1].content.mutable_chunked()->set_hash(blake3_hex("ho")); }), id);
  EXPECT_NE(variant([](auto& f) { f[1].content.mutable_chunked()->set_size(3); }), id);
  // f[0] has metadata because it was built with mode 0644.
  EXPECT_NE(variant([](auto& f) { f[0].metadata->set_mode(0755); }), id);
  EXPECT_NE(variant([](auto& f) { f[0].metadata->clear_mode(); }), id);
  EXPECT_NE(variant([](auto& f) { f.pop_back(); }), id);

  // Neither times, owners, object references nor pack placement enter the identity.
  EXPECT_EQ(variant([](auto& f) {
              f[0].metadata->mutable_updated_at()->set_seconds(1234);
              f[0].metadata->set_uid(1000);
              f[0].metadata->set_gid(1000);
              f[1].object_refs.push_back(UploadedRef{"aa/aa", "aa", 2, false});
            }),
            id);
  // Switching chunked content to packed content with the same hash and size keeps the id, so the
  // content kind is not part of the identity.
  EXPECT_EQ(variant([](auto& f) {
              std::string hash = f[1].content.chunked().hash();
              auto* packed = f[1].content.mutable_packed();
              packed->set_hash(hash);
              packed->set_size(2);
              packed->mutable_pack()->set_offset(99);
            }),
            id);
  // Metadata without a mode hashes like no metadata at all.
  EXPECT_EQ(variant([](auto& f) { f[1].metadata.emplace().set_uid(5); }), id);
}

TEST(FileTreeCommitIdTest, EmptyContentCountsAsTheHashOfNothing) {
  UploadedFile as_chunked = chunked("e", "");
  // Empty content counts as the BLAKE3 of zero bytes with size 0, the same as a chunked ref for
  // "".
  EXPECT_EQ(id_of("main", {empty_file("e")}), id_of("main", {as_chunked}));
}

TEST(FileTreeCommitIdTest, RefusesFileSetsThatCannotBeATree) {
  auto missing = [] {
    UploadedFile file;
    file.path = "m";
    return file;
  };
  auto inline_file = [] {
    UploadedFile file;
    file.path = "i";
    file.content.mutable_inline_()->set_data("x");
    return file;
  };
  auto with_hash = [](std::string hash) {
    UploadedFile file;
    file.path = "h";
    file.content.mutable_chunked()->set_hash(std::move(hash));
    return file;
  };
  struct Case {
    std::vector<UploadedFile> files;
    std::string expected;
  };
  // The cases cover bad path syntax (empty, leading or trailing slash, empty, "." or ".."
  // segments), duplicates, a file that is an ancestor of another, missing or inline content, and
  // hashes that are too short, not hex or one character too long. In the last case the sorted
  // order is "a", "a/c", "b//", so the ancestor conflict is reached before the bad path. Quotes in
  // a path appear escaped in the message.
  const Case cases[] = {
      {{chunked("", "x")}, "invalid file path \"\""},
      {{chunked("/a", "x")}, "invalid file path \"/a\""},
      {{chunked("a/", "x")}, "invalid file path \"a/\""},
      {{chunked("a//b", "x")}, "invalid file path \"a//b\""},
      {{chunked("./a", "x")}, "invalid file path \"./a\""},
      {{chunked("a/../b", "x")}, "invalid file path \"a/../b\""},
      {{chunked("a/..", "x")}, "invalid file path \"a/..\""},
      {{chunked("a\"b/.", "x")}, "invalid file path \"a\\\"b/.\""},
      {{chunked("dup", "x"), chunked("dup", "y")}, "duplicate file path dup"},
      {{chunked("a/b", "x"), chunked("a", "y")}, "file path a/b contains another file"},
      {{chunked("a/b/c", "x"), chunked("a", "y")}, "file path a/b/c contains another file"},
      {{chunked("x/y/z", "x"), chunked("x/y", "y")}, "file path x/y/z contains another file"},
      {{missing()}, "file content is missing"},
      {{inline_file()}, "inline content cannot identify a regular file"},
      {{with_hash("abc")}, "invalid BLAKE3 content hash abc"},
      {{with_hash(std::string(64, 'g'))}, "invalid BLAKE3 content hash " + std::string(64, 'g')},
      {{with_hash(blake3_hex("") + "0")}, "invalid BLAKE3 content hash " + blake3_hex("") + "0"},
      // The first failure in sorted path order wins.
      {{chunked("b//", "x"), chunked("a", "x"), chunked("a/c", "y")}, "file path a/c contains another file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto id = file_tree_commit_id("main", c.files);
    ASSERT_FALSE(id);
    // Every refusal is a connect error with invalid_argument and the exact message.
    EXPECT_EQ(id.error(), VolumeClientError::connect(ConnectCode::invalid_argument, c.expected));
  }
}

TEST(FileTreeCommitIdTest, AcceptsLookalikePathsThatAreNotAncestors) {
  // Shared prefixes ("a" and "ab", "a.b/c"), names made only of dots ("..." and "..b") and an
  // empty file set are all valid trees.
  const std::vector<std::vector<UploadedFile>> accepted = {
      {chunked("a", "1"), chunked("ab", "2")},
      {chunked("a.b/c", "1")},
      {chunked("a", "1"), chunked("a.b/c", "2"), chunked("a-/c", "3")},
      {chunked("...", "1"), chunked(".a/..b", "2")},
      {},
  };
  for (const auto& files : accepted) {
    SCOPED_TRACE(files.size());
    EXPECT_TRUE(file_tree_commit_id("main", files));
  }
}

}  // namespace
}  // namespace vireo::volume_upload
