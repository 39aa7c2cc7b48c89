// Translating a parser's (line, column) error position into a byte offset of the UTF-8 source.
#pragma once

#include <cstddef>
#include <string_view>

namespace vireo::notebook_analysis {

// The byte offset of `column` (1-based, counted in code points as CPython reports a SyntaxError's
// `offset`) on `line` (1-based) of `source`. Lines end at "\n", "\r\n" or a lone "\r", as the
// CPython tokenizer reads them. Out-of-range positions are clamped: a line or column of 0 or less
// counts as the first, a line past the end yields the source's length, and a column past the end
// of its line stops at the line break (so an error at end of input points one past the last byte).
[[nodiscard]] std::size_t byte_offset_of(std::string_view source, long line, long column);

}  // namespace vireo::notebook_analysis
