#include "notebook_analysis/notebook_plan.h"

#include <gtest/gtest.h>

#include "fake_front_end.h"

namespace vireo::notebook_analysis {
namespace {

// Cells with declared names only, so plans need no parsing at all.
CellInput cell(std::string id, std::vector<std::string> defines, std::vector<std::string> requires_,
               bool runnable = true) {
  return CellInput{std::move(id), {}, std::move(defines), std::move(requires_), std::nullopt, runnable};
}

// a -> b -> d, a -> c, e alone; x is not runnable and links c -> y.
std::vector<CellInput> notebook() {
  return {
      cell("a", {"va"}, {}),
      cell("b", {"vb"}, {"va"}),
      cell("c", {"vc"}, {"va"}),
      cell("x", {"vx"}, {"vc"}, /*runnable=*/false),
      cell("d", {"vd"}, {"vb"}),
      cell("e", {"ve"}, {}),
      cell("y", {}, {"vx"}),
  };
}

struct PlanCase {
  const char* what;
  std::vector<std::string> anchors;
  std::uint8_t direction;
  std::vector<std::string> expected;
};

TEST(NotebookPlanTest, SelectsCellsForEachDirection) {
  const PlanCase cases[] = {
      {"no anchors: every runnable cell", {}, 2, {"a", "b", "c", "d", "e", "y"}},
      {"no anchors ignores the direction", {}, 1, {"a", "b", "c", "d", "e", "y"}},
      {"an anchor that matches nothing selects nothing", {"zzz"}, 2, {}},
      {"unknown anchors are ignored among known ones", {"zzz", "d"}, 1, {"d"}},
      {"anchors only, in input order", {"e", "b"}, 1, {"b", "e"}},
      {"dependencies: the anchor and everything upstream", {"d"}, 2, {"a", "b", "d"}},
      {"dependents: the anchor and everything downstream", {"a"}, 0, {"a", "b", "c", "d", "y"}},
      {"a non-runnable cell is walked through but never listed", {"y"}, 2, {"a", "c", "y"}},
      {"a non-runnable anchor is not listed", {"x"}, 1, {}},
      {"several anchors: the union", {"d", "e"}, 2, {"a", "b", "d", "e"}},
      {"any other direction byte walks downstream", {"c"}, 7, {"c", "y"}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeFrontEnd front_end;
    SourceAnalyzer analyzer(front_end);
    ExecutionPlan plan =
        plan_notebook(PlanRequest{notebook(), c.anchors, static_cast<PlanDirection>(c.direction)}, analyzer);
    EXPECT_EQ(plan.cell_ids, c.expected);
    EXPECT_EQ(plan.analysis.cells.size(), notebook().size());
    EXPECT_EQ(front_end.parses, 0);
  }
}

TEST(NotebookPlanTest, DuplicateIdsWithACycleTerminate) {
  // The third cell reuses id "a": edges a->b (x) and b->a (y) form a cycle.
  std::vector<CellInput> cells{cell("a", {"x"}, {}), cell("b", {"y"}, {"x"}), cell("a", {}, {"y"})};
  testing::FakeFrontEnd front_end;
  SourceAnalyzer analyzer(front_end);
  for (std::uint8_t direction : {0, 2}) {
    SCOPED_TRACE(static_cast<int>(direction));
    ExecutionPlan plan = plan_notebook(PlanRequest{cells, {"b"}, static_cast<PlanDirection>(direction)}, analyzer);
    // Both ids resolve to positions; "a" to its later duplicate, so the first cell is not reached.
    EXPECT_EQ(plan.cell_ids, (std::vector<std::string>{"b", "a"}));
  }
  // An anchor id shared by two cells anchors both of them.
  ExecutionPlan plan = plan_notebook(PlanRequest{cells, {"a"}, PlanDirection::AnchorsOnly}, analyzer);
  EXPECT_EQ(plan.cell_ids, (std::vector<std::string>{"a", "a"}));
}

struct ExpandCase {
  const char* what;
  std::size_t anchor;
  std::uint8_t direction;
  CellPositions expected;
};

TEST(NotebookPlanTest, ExpandSingleAnchorOnAHandBuiltGraph) {
  std::vector<CellInput> cells{cell("p", {}, {}), cell("q", {}, {}), cell("r", {}, {}), cell("s", {}, {})};
  // p -> q -> r -> p is a cycle; s is linked only from an id that names no cell.
  NotebookAnalysis analysis;
  analysis.edges = {{"p", "q", {"n1"}}, {"q", "r", {"n2"}}, {"r", "p", {"n3"}}, {"ghost", "s", {"n4"}},
                    {"s", "ghost", {"n5"}}};
  const ExpandCase cases[] = {
      {"downstream around the cycle", 0, 0, {0, 1, 2}},
      {"upstream around the cycle", 1, 2, {0, 1, 2}},
      {"anchors only", 2, 1, {2}},
      {"edges to unknown ids lead nowhere", 3, 0, {3}},
      {"edges from unknown ids lead nowhere", 3, 2, {3}},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(expand_single_anchor(cells, analysis, c.anchor, static_cast<PlanDirection>(c.direction)), c.expected);
  }
}

TEST(NotebookPlanTest, LongChainsDoNotExhaustTheStack) {
  constexpr std::size_t kCells = 200'000;
  std::vector<CellInput> cells;
  NotebookAnalysis analysis;
  for (std::size_t i = 0; i < kCells; ++i) {
    cells.push_back(cell(std::to_string(i), {}, {}));
    if (i > 0) analysis.edges.push_back({std::to_string(i - 1), std::to_string(i), {"v"}});
  }
  EXPECT_EQ(expand_single_anchor(cells, analysis, kCells - 1, PlanDirection::Dependencies).size(), kCells);
  EXPECT_EQ(expand_single_anchor(cells, analysis, 0, PlanDirection::Dependents).size(), kCells);
}

}  // namespace
}  // namespace vireo::notebook_analysis
