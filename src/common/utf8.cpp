/*
 * Strict UTF-8 built on one classifier, sequence_at: validation, decoding, lossy repair and
 * whitespace skipping all step through text by its positive result, and a negative result gives
 * how many bytes to reject or replace. value_at builds the scalar only once sequence_at has shown
 * the bytes well-formed.
 */
#include "common/utf8.h"

#include <algorithm>

namespace vireo::common {
namespace {

// Length of the well-formed sequence starting at `pos`, or, negated, the length of the maximal
// ill-formed prefix there (at least 1). REQUIRES: pos < s.size().
int sequence_at(std::string_view s, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  int need;
  // Only the byte after the lead has a narrowed range; every later continuation byte must be 0x80
  // to 0xBF.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Lone continuation bytes 0x80 to 0xBF, the overlong leads 0xC0 and 0xC1, and 0xF5 and above
    // are each ill-formed on their own.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    const std::size_t i = pos + static_cast<std::size_t>(k);
    // A truncated sequence rejects the lead and the k-1 continuations read so far; e.g. E2 82 at
    // the end of the text gives -2.
    if (i >= s.size()) return -k;
    const unsigned char b = byte(i);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    // The bad byte is not consumed: for E0 80, 0x80 is under the 0xA0 floor, so -1 rejects only E0
    // and 0x80 is judged next on its own.
    if (!ok) return -k;
  }
  return need + 1;
}

// The scalar value of the well-formed sequence of `length` bytes at `pos`.
char32_t value_at(std::string_view s, std::size_t pos, int length) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The lead's payload bits are masked by length; e.g. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9.
  char32_t value = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < length; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(s[pos + static_cast<std::size_t>(k)]) & 0x3F);
  }
  return value;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const int n = sequence_at(bytes, pos);
    if (n < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) noexcept {
  if (pos >= text.size()) return std::nullopt;
  const int n = sequence_at(text, pos);
  if (n < 0) return std::nullopt;
  const char32_t value = value_at(text, pos, n);
  pos += static_cast<std::size_t>(n);
  return value;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const int n = sequence_at(bytes, pos);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips exactly the rejected prefix, so each maximal ill-formed part yields one U+FFFD.
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::size_t skip_unicode_whitespace(std::string_view text, std::size_t pos) noexcept {
  // pos moves to next only after the character proves to be whitespace, so a break leaves pos at
  // the start of the first other character.
  for (std::size_t next = pos; auto c = decode_utf8(text, next); pos = next) {
    if (!is_unicode_whitespace(*c)) break;
  }
  return pos;
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  // An all-whitespace text becomes empty here, and the trailing loop does not run.
  text.remove_prefix(std::min(skip_unicode_whitespace(text, 0), text.size()));
  // Trailing run: step back over whole characters (continuation bytes are 10xxxxxx).
  while (!text.empty()) {
    // Walks back from the last byte to the lead byte of the final character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const auto c = decode_utf8(text, pos);
    if (!c || !is_unicode_whitespace(*c)) break;
    // Drops the whole final character, then looks at the one before it.
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace vireo::common
