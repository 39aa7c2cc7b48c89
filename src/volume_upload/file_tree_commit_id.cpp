/*
 * Computes the file-tree commit id. Files are visited through an index array stable-sorted by
 * path. Each file is checked against the path rules, against duplicates and against files at its
 * ancestor paths, and its content reference is reduced to a hash and a size. Everything is fed to
 * one BLAKE3 hasher after a domain prefix and the ref name, and the first failure stops the walk
 * with InvalidArgument.
 */
#include "volume_upload/file_tree_commit_id.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "common/quoted_text.h"
#include "volume_upload/content_hash.h"

namespace vireo::volume_upload {
namespace {

using volume_client::ConnectCode;
using volume_client::VolumeClientError;

// The explicit length keeps the trailing zero byte: 30 text characters plus one.
constexpr std::string_view kDomain{"vireo.source-code-file-tree.v2\0", 31};

std::unexpected<VolumeClientError> invalid(std::string message) {
  return std::unexpected(VolumeClientError::connect(ConnectCode::invalid_argument, std::move(message)));
}

void feed_u64_be(Blake3Hasher& hasher, std::uint64_t value) {
  char bytes[8];
  // Bytes go most significant first. The length prefixes keep adjacent variable-length fields from
  // running together.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * (7 - i)));
  hasher.update(std::string_view(bytes, 8));
}

void feed_u32_be(Blake3Hasher& hasher, std::uint32_t value) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * (3 - i)));
  hasher.update(std::string_view(bytes, 4));
}

bool is_valid_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // Splitting on every '/' means a leading, trailing or doubled slash yields an empty component.
    std::string_view component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

struct Identity {
  ContentHash hash;
  std::uint64_t size;
};

std::expected<Identity, VolumeClientError> content_identity(const v2::ContentRef& content) {
  std::string_view hash_text;
  std::uint64_t size = 0;
  switch (content.content_case()) {
    // Empty content needs no stored hash, since it is the digest of zero bytes.
    case v2::ContentRef::kEmpty: return Identity{blake3(""), 0};
    case v2::ContentRef::kChunked:
      hash_text = content.chunked().hash();
      size = content.chunked().size();
      break;
    case v2::ContentRef::kPacked:
      hash_text = content.packed().hash();
      size = content.packed().size();
      break;
    case v2::ContentRef::kInline: return invalid("inline content cannot identify a regular file");
    default: return invalid("file content is missing");
  }
  std::optional<ContentHash> hash = parse_hash_hex(hash_text);
  if (!hash) return invalid("invalid BLAKE3 content hash " + std::string(hash_text));
  return Identity{*hash, size};
}

}  // namespace

std::expected<std::string, VolumeClientError> file_tree_commit_id(std::string_view ref_name,
                                                                  std::span<const UploadedFile> files) {
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  // std::string comparison follows byte order, and sorting indices leaves the files themselves
  // untouched.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return files[a].path < files[b].path; });
  std::unordered_set<std::string_view> paths;
  // These views point into the files' own paths. Below, they are used to test every prefix that
  // ends before a '/'.
  for (const auto& file : files) paths.insert(file.path);

  Blake3Hasher hasher;
  hasher.update(kDomain);
  feed_u64_be(hasher, ref_name.size());
  hasher.update(ref_name);

  const std::string* previous = nullptr;
  for (std::size_t index : order) {
    const UploadedFile& file = files[index];
    const std::string& path = file.path;
    if (!is_valid_path(path)) return invalid("invalid file path " + common::quoted_text(path));
    // Sorting puts equal paths next to each other, so comparing each path with the previous one
    // finds every duplicate.
    if (previous != nullptr && *previous == path) return invalid("duplicate file path " + path);
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      // For "a/b/c", the prefixes "a" and "a/b" are looked up, and a file at either one fails.
      if (paths.contains(std::string_view(path).substr(0, slash))) {
        return invalid("file path " + path + " contains another file");
      }
    }
    auto identity = content_identity(file.content);
    if (!identity) return std::unexpected(identity.error());

    feed_u64_be(hasher, path.size());
    hasher.update(path);
    hasher.update(std::string_view(reinterpret_cast<const char*>(identity->hash.data()), identity->hash.size()));
    feed_u64_be(hasher, identity->size);
    // The flag byte keeps a missing mode distinct from mode 0.
    if (file.metadata && file.metadata->has_mode()) {
      hasher.update(std::string_view("\x01", 1));
      feed_u32_be(hasher, file.metadata->mode());
    } else {
      hasher.update(std::string_view("\x00", 1));
    }
    previous = &path;
  }
  // An empty file set still hashes the domain and the ref name.
  return hash_hex(hasher.finalize());
}

}  // namespace vireo::volume_upload
