// Cell analysis: the names each notebook cell defines and requires, and the dependency edges that
// link every requirement to the latest earlier cell defining the name.
//
//   SourceAnalyzer analyzer(front_end);
//   NotebookAnalysis analysis = analyze_cells(cells, analyzer);
//
// These functions do not fail: a cell that does not parse gets a report carrying the error, and
// its source contributes no names.
//
// `requires` is a C++ keyword, so the field of that name is spelled `requires_`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "notebook_analysis/name_analysis.h"
#include "notebook_analysis/source_analyzer.h"

namespace vireo::notebook_analysis {

struct CellInput {
  std::string id;                        // unique within the notebook
  std::vector<std::string> expressions;  // extra expressions; only the names they read count
  std::vector<std::string> defines;      // declared bindings, in addition to the source's
  std::vector<std::string> requires_;    // declared needs, in addition to the source's
  std::optional<std::string> source;     // absent for cells without code
  bool runnable = true;                  // whether the cell may appear in a plan
};

struct CellReport {
  std::string id;
  NameList defines;
  NameList requires_;
  std::optional<std::string> error;  // the first syntax error met

  friend bool operator==(const CellReport&, const CellReport&) = default;
};

struct DependencyEdge {
  std::string from_cell;  // the defining cell
  std::string to_cell;    // the requiring cell
  std::vector<std::string> names;

  friend bool operator==(const DependencyEdge&, const DependencyEdge&) = default;
};

struct NotebookAnalysis {
  std::vector<CellReport> cells;     // one per input cell, in input order
  std::vector<DependencyEdge> edges;  // in creation order
};

[[nodiscard]] CellReport analyze_cell(const CellInput& cell, SourceAnalyzer& analyzer);

[[nodiscard]] NotebookAnalysis analyze_cells(std::span<const CellInput> cells, SourceAnalyzer& analyzer);

}  // namespace vireo::notebook_analysis
