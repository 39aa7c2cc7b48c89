#include "volume_client/content_hash.h"

namespace vireo::volume_client {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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
