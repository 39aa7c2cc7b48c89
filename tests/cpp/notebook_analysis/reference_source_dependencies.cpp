/*
 * Finds the cells that the last of a list of sources depends on, by planning that cell's
 * dependencies until its requirements stop growing. It returns the positions of the selected cells
 * in order. If a selected cell fails to parse, it returns that error instead. If some collected
 * name is defined by no selected cell, it returns a message listing those names.
 */
#include "reference_source_dependencies.h"

#include <set>
#include <string_view>
#include <unordered_set>

#include "notebook_analysis/notebook_plan.h"

namespace vireo::notebook_analysis::testing {

std::expected<std::vector<std::size_t>, std::string> reference_notebook_source_dependencies(
    std::vector<std::string> sources, SourceAnalyzer& analyzer) {
  // With no sources there is no last cell to anchor on.
  if (sources.empty()) return std::vector<std::size_t>{};

  // Each id is the cell's position in decimal, so all ids are distinct.
  std::vector<CellInput> cells(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    cells[i].id = std::to_string(i);
    cells[i].source = std::move(sources[i]);
  }
  const std::vector<std::string> anchor_ids{cells.back().id};

  // Grows only, bounded by the names of the notebook, so the loop ends. The analyzer remembers
  // every parse, so later rounds only redo the set work.
  std::set<std::string> missing;
  ExecutionPlan plan;
  std::unordered_set<std::string_view> selected;
  // Each round declares every collected requirement on the last cell, so the next plan links it
  // directly to each name's nearest earlier definer.
  while (true) {
    plan = plan_cells(cells, anchor_ids, PlanDirection::Dependencies, analyzer);
    selected = std::unordered_set<std::string_view>(plan.cell_ids.begin(), plan.cell_ids.end());
    std::size_t known = missing.size();
    for (const CellReport& report : plan.analysis.cells) {
      if (!selected.contains(report.id)) continue;
      // The first selected cell with an error, in notebook order, ends the search.
      if (report.error) return std::unexpected(*report.error);
      missing.insert(report.requires_.begin(), report.requires_.end());
    }
    // If no new name was added, a fixed point has been reached.
    if (missing.size() == known) break;
    cells.back().requires_.assign(missing.begin(), missing.end());
  }

  std::unordered_set<std::string_view> defined;
  std::vector<std::size_t> positions;
  // analysis.cells follows input order, so i is also the cell's position.
  for (std::size_t i = 0; i < plan.analysis.cells.size(); ++i) {
    const CellReport& report = plan.analysis.cells[i];
    if (!selected.contains(report.id)) continue;
    defined.insert(report.defines.begin(), report.defines.end());
    positions.push_back(i);  // the id is the position written in decimal
  }
  std::string unresolved;
  // missing is ordered, so the unresolved names appear in ascending order, joined by ", ", for
  // example "a, b".
  for (const std::string& name : missing) {
    if (defined.contains(name)) continue;
    if (!unresolved.empty()) unresolved += ", ";
    unresolved += name;
  }
  if (!unresolved.empty()) {
    return std::unexpected("Notebook deployment cannot find source for: " + unresolved +
                           ". Define these names in earlier cells, or pass runtime values as function arguments.");
  }
  return positions;
}

}  // namespace vireo::notebook_analysis::testing
