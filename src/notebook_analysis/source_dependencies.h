// notebook_source_dependencies: which cells' sources must be deployed together with the last cell
// of a notebook.
//
//   auto positions = notebook_source_dependencies({"import os", "x = 1", "y = os.sep", "print(y)"}, analyzer);
//   // -> {0, 2, 3}
//
// The result is the positions (ascending) of the last cell and every cell it transitively needs,
// where everything any selected cell needs is also treated as a need of the last cell, so the
// latest definition before the last cell always wins. Each source is parsed once per call.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "notebook_analysis/source_analyzer.h"

namespace vireo::notebook_analysis {

// On failure: the text of the ValueError to raise — a selected cell's "SyntaxError: ..." text, or
// "Notebook deployment cannot find source for: <names>. ..." when selected cells need names that
// no selected cell defines.
[[nodiscard]] std::expected<std::vector<std::size_t>, std::string> notebook_source_dependencies(
    std::vector<std::string> sources, SourceAnalyzer& analyzer);

}  // namespace vireo::notebook_analysis
