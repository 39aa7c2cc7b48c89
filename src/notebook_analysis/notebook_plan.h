// The notebook planner: which cells to run for a set of anchor cells.
//
//   SourceAnalyzer analyzer(front_end);
//   ExecutionPlan plan = plan_notebook({cells, {"c7"}, PlanDirection::Dependencies}, analyzer);
//   // plan.cell_ids: the runnable cells c7 transitively depends on, and c7, in input order.
//
// The planner does not fail: cells that do not parse carry their error in the analysis.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "notebook_analysis/cell_analysis.h"

namespace vireo::notebook_analysis {

// One byte on the wire; any value other than 1 and 2 selects downstream like `Dependents`.
enum class PlanDirection : std::uint8_t {
  Dependents = 0,    // the anchor and every cell that transitively depends on it
  AnchorsOnly = 1,   // the anchor alone
  Dependencies = 2,  // the anchor and every cell it transitively depends on
};

struct PlanRequest {
  std::vector<CellInput> cells;
  std::vector<std::string> anchor_ids;
  PlanDirection direction = PlanDirection::Dependents;
};

struct ExecutionPlan {
  std::vector<std::string> cell_ids;  // the selected runnable cells, in input order
  NotebookAnalysis analysis;          // what the plan was computed from
};

// Cell positions in ascending order, without duplicates.
using CellPositions = std::vector<std::size_t>;

[[nodiscard]] ExecutionPlan plan_notebook(PlanRequest request, SourceAnalyzer& analyzer);

// The same plan for callers that keep their cells.
[[nodiscard]] ExecutionPlan plan_cells(std::span<const CellInput> cells, std::span<const std::string> anchor_ids,
                                       PlanDirection direction, SourceAnalyzer& analyzer);

// The cells selected for the one anchor at position `anchor` (which must be a valid position).
[[nodiscard]] CellPositions expand_single_anchor(std::span<const CellInput> cells, const NotebookAnalysis& analysis,
                                                 std::size_t anchor, PlanDirection direction);

// Cell id -> the ids of its neighbours in the walking direction, in edge order.
using Adjacency = std::unordered_map<std::string_view, std::vector<std::string_view>>;
// Cell id -> position (a later duplicate id wins).
using PositionIndex = std::unordered_map<std::string_view, std::size_t>;

// Marks (in `selected`, one flag per cell) every cell reachable from `cell_id` through
// `adjacency` whose id has a position. Cells already marked are not walked again, so cycles end.
// Iterative: a chain of any length cannot overflow the stack.
void visit_related(std::string_view cell_id, const Adjacency& adjacency, const PositionIndex& index_of_id,
                   std::vector<char>& selected);

}  // namespace vireo::notebook_analysis
