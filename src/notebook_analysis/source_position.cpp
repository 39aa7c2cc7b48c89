#include "notebook_analysis/source_position.h"

namespace vireo::notebook_analysis {

std::size_t byte_offset_of(std::string_view source, long line, long column) {
  std::size_t pos = 0;
  for (long current = 1; current < line; ++current) {
    std::size_t next = source.find_first_of("\r\n", pos);
    if (next == std::string_view::npos) return source.size();
    pos = next + (source[next] == '\r' && next + 1 < source.size() && source[next + 1] == '\n' ? 2 : 1);
  }
  // Advance column - 1 code points, but not past the end of the line; UTF-8 continuation bytes
  // (10xxxxxx) belong to the code point before them.
  auto at_line_end = [&] { return pos >= source.size() || source[pos] == '\n' || source[pos] == '\r'; };
  for (long remaining = column - 1; remaining > 0 && !at_line_end(); --remaining) {
    ++pos;
    while (pos < source.size() && (static_cast<unsigned char>(source[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

}  // namespace vireo::notebook_analysis
