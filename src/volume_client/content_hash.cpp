#include "volume_client/content_hash.h"

#include <bit>
#include <cstring>

namespace vireo::volume_client {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

#ifdef VIREO_BLAKE3_FROM_SOURCES
// The dispatching compression function of the C implementation, compiled into this build.
extern "C" void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLAKE3_BLOCK_LEN],
                                         std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
#endif

namespace {

constexpr std::uint8_t kParentFlag = 1 << 2;  // the PARENT domain flag of the BLAKE3 tree

}  // namespace

bool blake3_subtrees_supported() noexcept {
#ifdef VIREO_BLAKE3_FROM_SOURCES
  return true;
#else
  return false;
#endif
}

bool is_blake3_subtree(std::uint64_t offset, std::uint64_t length) noexcept {
  return length >= 2 * BLAKE3_CHUNK_LEN && std::has_single_bit(length) && offset % length == 0;
}

Blake3Subtree blake3_subtree(std::string_view piece, std::uint64_t offset) noexcept {
  // A fresh hasher positioned at the piece's first chunk: fed exactly one aligned power-of-two
  // run, it compresses the run as one subtree and stacks its two children, unmerged.
  blake3_hasher state;
  blake3_hasher_init(&state);
  state.chunk.chunk_counter = offset / BLAKE3_CHUNK_LEN;
  blake3_hasher_update(&state, piece.data(), piece.size());
  Blake3Subtree subtree;
  std::memcpy(subtree.children.data(), state.cv_stack, subtree.children.size());
  subtree.chunks = piece.size() / BLAKE3_CHUNK_LEN;
  return subtree;
}

void Blake3Hasher::merge_stack(std::uint64_t total_chunks) noexcept {
#ifdef VIREO_BLAKE3_FROM_SOURCES
  // As the C implementation merges lazily: a stack entry per set bit of the chunk count.
  const auto keep = static_cast<std::size_t>(std::popcount(total_chunks));
  while (state_.cv_stack_len > keep) {
    std::uint8_t* pair = &state_.cv_stack[(state_.cv_stack_len - 2) * BLAKE3_OUT_LEN];
    std::uint32_t cv[8];
    std::memcpy(cv, state_.key, sizeof cv);
    blake3_compress_in_place(cv, pair, BLAKE3_BLOCK_LEN, 0, static_cast<std::uint8_t>(state_.chunk.flags | kParentFlag));
    for (int w = 0; w < 8; ++w) {
      for (int b = 0; b < 4; ++b) pair[4 * w + b] = static_cast<std::uint8_t>(cv[w] >> (8 * b));  // little-endian
    }
    state_.cv_stack_len -= 1;
  }
#else
  (void)total_chunks;
#endif
}

void Blake3Hasher::push(const std::uint8_t* chaining_value, std::uint64_t chunk_counter) noexcept {
  merge_stack(chunk_counter);
  std::memcpy(&state_.cv_stack[state_.cv_stack_len * BLAKE3_OUT_LEN], chaining_value, BLAKE3_OUT_LEN);
  state_.cv_stack_len += 1;
}

void Blake3Hasher::append_subtree(const Blake3Subtree& subtree) noexcept {
  // What update() does with a whole aligned piece, minus the hashing done elsewhere.
  const std::uint64_t first = state_.chunk.chunk_counter;
  push(subtree.children.data(), first);
  push(subtree.children.data() + BLAKE3_OUT_LEN, first + subtree.chunks / 2);
  state_.chunk.chunk_counter = first + subtree.chunks;
}

ContentHash Blake3Hasher::finalize() const noexcept {
  ContentHash out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

ContentHash blake3(std::string_view bytes) noexcept {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::string blake3_hex(std::string_view bytes) { return hash_hex(blake3(bytes)); }

std::string hash_hex(const ContentHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * hash.size(), '\0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    out[2 * i] = kDigits[hash[i] >> 4];
    out[2 * i + 1] = kDigits[hash[i] & 15];
  }
  return out;
}

std::optional<ContentHash> parse_hash_hex(std::string_view text) noexcept {
  if (text.size() != 2 * kContentHashBytes) return std::nullopt;
  ContentHash out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::string object_key_for(std::string_view hash_hex) {
  std::string key(hash_hex.substr(0, 2));
  key.push_back('/');
  key.append(hash_hex);
  return key;
}

}  // namespace vireo::volume_client
