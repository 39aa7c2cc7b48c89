/*
 * Turns raw bytes into valid UTF-8 and encodes code points as UTF-8. `sequence_at` measures either
 * one well-formed sequence or the ill-formed prefix at a position. `utf8_lossy` walks the input
 * with it, copying good sequences and putting one replacement sequence in place of each bad
 * prefix.
 */
#include "volume_client/utf8.h"

namespace vireo::volume_client {
namespace {

// Length of the well-formed sequence starting at `pos`, or, negated, the length of the maximal
// ill-formed prefix there (at least 1), following the Unicode "maximal subpart" practice.
int sequence_at(std::string_view s, std::size_t pos) noexcept {
  // Callers pass `pos < s.size()`; later reads are guarded by the `i >= s.size()` check below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  int need;
  // Narrowing the second byte's range enforces the standard limits. After E0 it must be at least
  // A0, which rules out overlong forms. After ED it must be at most 9F, which rules out
  // surrogates. After F0 it must be at least 90, which rules out overlong forms, and after F4 it
  // must be at most 8F, which keeps code points at or below U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, the overlong leads C0 and C1, and F5 through FF are each a
    // one-byte ill-formed prefix.
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    std::size_t i = pos + static_cast<std::size_t>(k);
    // A truncated sequence counts only the bytes seen. For example, E2 82 at the end of the input
    // gives -2, so both bytes become a single replacement.
    if (i >= s.size()) return -k;
    unsigned char b = byte(i);
    bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    int n = sequence_at(bytes, pos);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping exactly the ill-formed prefix means the byte that broke the sequence is examined
      // again as a possible lead.
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // For example, U+00E9 takes the two-byte branch: 0xC0 | (0xE9 >> 6) gives C3, and 0x80 | (0xE9 &
  // 0x3F) gives A9.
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

}  // namespace vireo::volume_client
