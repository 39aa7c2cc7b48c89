/*
 * Picks the runnable cells to execute for a set of anchor cells: plan_cells analyzes every cell,
 * then takes all cells when there are no anchors, just the anchors for AnchorsOnly, or each anchor
 * expanded through a graph built from the analysis edges. build_graph turns each edge into an
 * adjacency entry pointing upstream or downstream, expand_into marks an anchor and hands the walk
 * to visit_related, and all anchors share one flag vector, so cells reached from an earlier anchor
 * are not walked again.
 */
#include "notebook_analysis/notebook_plan.h"

#include <algorithm>
#include <unordered_set>

namespace vireo::notebook_analysis {
namespace {

// What expanding an anchor walks over; built once per plan and shared by all its anchors.
struct Graph {
  PositionIndex index_of_id;
  Adjacency adjacency;
};

Graph build_graph(std::span<const CellInput> cells, const NotebookAnalysis& analysis, PlanDirection direction) {
  Graph graph;
  for (std::size_t i = 0; i < cells.size(); ++i) graph.index_of_id[cells[i].id] = i;
  for (const DependencyEdge& edge : analysis.edges) {
    if (direction == PlanDirection::Dependencies) {
      // Dependencies walks from a requiring cell to the cell it depends on, so edges are reversed
      // here; any other direction value follows them as given.
      graph.adjacency[edge.to_cell].push_back(edge.from_cell);  // upstream
    } else {
      graph.adjacency[edge.from_cell].push_back(edge.to_cell);  // downstream
    }
  }
  return graph;
}

void expand_into(std::span<const CellInput> cells, const Graph& graph, std::size_t anchor, PlanDirection direction,
                 std::vector<char>& selected) {
  selected[anchor] = 1;
  // visit_related does not mark its starting cell up front, so the anchor is marked here before
  // the walk.
  if (direction == PlanDirection::AnchorsOnly) return;
  visit_related(cells[anchor].id, graph.adjacency, graph.index_of_id, selected);
}

CellPositions positions_of(const std::vector<char>& selected) {
  CellPositions positions;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (selected[i]) positions.push_back(i);
  }
  return positions;
}

}  // namespace

void visit_related(std::string_view cell_id, const Adjacency& adjacency, const PositionIndex& index_of_id,
                   std::vector<char>& selected) {
  std::vector<std::string_view> pending{cell_id};
  while (!pending.empty()) {
    std::string_view current = pending.back();
    pending.pop_back();
    auto neighbours = adjacency.find(current);
    if (neighbours == adjacency.end()) continue;
    for (std::string_view neighbour : neighbours->second) {
      auto position = index_of_id.find(neighbour);
      // Neighbours with no position, or already marked, are skipped, so a cycle a -> b -> a stops
      // once both are marked.
      if (position == index_of_id.end() || selected[position->second]) continue;
      selected[position->second] = 1;
      pending.push_back(neighbour);
    }
  }
}

CellPositions expand_single_anchor(std::span<const CellInput> cells, const NotebookAnalysis& analysis,
                                   std::size_t anchor, PlanDirection direction) {
  std::vector<char> selected(cells.size(), 0);
  // AnchorsOnly returns from expand_into before reading the graph, so an empty one saves building
  // it.
  Graph graph = direction == PlanDirection::AnchorsOnly ? Graph{} : build_graph(cells, analysis, direction);
  expand_into(cells, graph, anchor, direction, selected);
  return positions_of(selected);
}

ExecutionPlan plan_cells(std::span<const CellInput> cells, std::span<const std::string> anchor_ids,
                         PlanDirection direction, SourceAnalyzer& analyzer) {
  ExecutionPlan plan{{}, analyze_cells(cells, analyzer)};

  std::vector<char> selected(cells.size(), 0);
  if (anchor_ids.empty()) {
    // With no anchors every cell is selected, whatever the direction.
    std::ranges::fill(selected, 1);
  } else {
    std::unordered_set<std::string_view> anchors(anchor_ids.begin(), anchor_ids.end());
    std::vector<std::size_t> anchor_indices;  // ids that match no cell are ignored
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (anchors.contains(cells[i].id)) anchor_indices.push_back(i);
    }
    if (direction == PlanDirection::AnchorsOnly) {
      for (std::size_t anchor : anchor_indices) selected[anchor] = 1;
    } else if (!anchor_indices.empty()) {
      Graph graph = build_graph(cells, plan.analysis, direction);
      for (std::size_t anchor : anchor_indices) expand_into(cells, graph, anchor, direction, selected);
    }
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Non-runnable cells can still be selected, and walked through to their own neighbours, but
    // are left out of the ids.
    if (selected[i] && cells[i].runnable) plan.cell_ids.push_back(cells[i].id);
  }
  return plan;
}

ExecutionPlan plan_notebook(PlanRequest request, SourceAnalyzer& analyzer) {
  return plan_cells(request.cells, request.anchor_ids, request.direction, analyzer);
}

}  // namespace vireo::notebook_analysis
