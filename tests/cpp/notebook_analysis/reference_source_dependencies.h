// The planner notebook_source_dependencies used to be: re-plan the whole notebook with plan_cells,
// feeding everything the selected cells need back into the last cell, until that stops growing.
// Simple enough to trust, but a round per newly found cell makes it quadratic on long chains, so
// the library plans incrementally now; the differential test holds the two to identical results.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "notebook_analysis/source_analyzer.h"

namespace vireo::notebook_analysis::testing {

[[nodiscard]] std::expected<std::vector<std::size_t>, std::string> reference_notebook_source_dependencies(
    std::vector<std::string> sources, SourceAnalyzer& analyzer);

}  // namespace vireo::notebook_analysis::testing
