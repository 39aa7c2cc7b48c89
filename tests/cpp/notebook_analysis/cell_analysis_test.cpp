/*
 * Tests how one cell's declared names, source and expressions become a CellReport, and how a
 * notebook's cells are linked into dependency edges. Every case runs through a SourceAnalyzer
 * built on the fake front end, where "=x" assigns x, a bare token reads it, and a leading "!"
 * fails to parse at byte offset 3. The last test analyzes the same notebook twice and checks that
 * parses are cached by source text, so both the fake's counter and the analyzer's own count stay
 * at three.
 */
#include "notebook_analysis/cell_analysis.h"

#include <gtest/gtest.h>

#include "fake_front_end.h"

namespace vireo::notebook_analysis {
namespace {

// The aggregate takes expressions before defines and requires, so the arguments are reordered
// here. The final field is always true, so every cell built here is runnable.
CellInput cell(std::string id, std::optional<std::string> source, std::vector<std::string> defines = {},
               std::vector<std::string> requires_ = {}, std::vector<std::string> expressions = {}) {
  return CellInput{std::move(id), std::move(expressions), std::move(defines), std::move(requires_),
                   std::move(source), true};
}

// One table row: a label for SCOPED_TRACE, the cell to analyze, and the full report expected back,
// which is compared with ==.
struct ReportCase {
  const char* what;
  CellInput input;
  CellReport expected;
};

TEST(CellAnalysisTest, AnalyzeCell) {
  // Reports list names in ascending order without duplicates. In the first row "9bad" and "" are
  // not identifiers, "print" is built in, the second "x" is dropped, and été passes because é is
  // an identifier character in the fake's classes. In the error rows the module source defines
  // nothing, but expressions are still parsed and their reads are kept as requirements.
  const ReportCase cases[] = {
      {"declared defines keep identifiers that are not built in",
       cell("c", std::nullopt, {"x", "9bad", "print", "\xC3\xA9t\xC3\xA9", "x", ""}),
       {"c", {"x", "\xC3\xA9t\xC3\xA9"}, {}, std::nullopt}},
      {"declared requires keep built-ins but drop non-identifiers",
       cell("c", std::nullopt, {}, {"print", "bad name", "y", "y"}),
       {"c", {}, {"print", "y"}, std::nullopt}},
      {"source names join the declared ones", cell("c", "=a b", {"d"}, {"r"}),
       {"c", {"a", "d"}, {"b", "r"}, std::nullopt}},
      {"requirements the cell defines itself are dropped", cell("c", "=a", {"b"}, {"a", "b", "z"}),
       {"c", {"a", "b"}, {"z"}, std::nullopt}},
      {"a source that does not parse keeps declared and expression names",
       cell("c", "!broken", {"d"}, {"r"}, {"e1"}),
       {"c", {"d"}, {"e1", "r"}, "SyntaxError: broken at byte offset 3"}},
      {"an expression error is kept only if none is recorded yet", cell("c", "!first", {}, {}, {"!second"}),
       {"c", {}, {}, "SyntaxError: first at byte offset 3"}},
      {"the first failing expression wins", cell("c", "ok", {}, {}, {"w", "!one", "!two"}),
       {"c", {}, {"ok", "w"}, "SyntaxError: one at byte offset 3"}},
      {"what an expression binds does not count", cell("c", std::nullopt, {}, {}, {"=z w"}),
       {"c", {}, {"w"}, std::nullopt}},
      {"a cell without code", cell("c", std::nullopt), {"c", {}, {}, std::nullopt}},
  };
  // One analyzer serves every row, which the parse cache allows because equal sources give equal
  // results.
  testing::FakeFrontEnd front_end;
  SourceAnalyzer analyzer(front_end);
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(analyze_cell(c.input, analyzer), c.expected);
  }
}

struct EdgesCase {
  const char* what;
  std::vector<CellInput> cells;
  std::vector<DependencyEdge> expected;
};

// An edge is (from id, to id, names), and each required name links only to the nearest earlier
// cell that defines it.
TEST(CellAnalysisTest, AnalyzeCellsLinksToTheLatestEarlierDefiner) {
  const EdgesCase cases[] = {
      {"requirements link to the latest earlier definer only",
       {cell("a", "=x"), cell("b", "=x"), cell("c", "x")},
       {{"b", "c", {"x"}}}},
      {"names between one pair of cells share one edge, ascending",
       {cell("a", "=y =x"), cell("b", "y x")},
       {{"a", "b", {"x", "y"}}}},
      {"edges appear in creation order", {cell("a", "=y"), cell("b", "=x"), cell("c", "y x")},
       {{"b", "c", {"x"}}, {"a", "c", {"y"}}}},
      {"a later definer does not satisfy an earlier cell", {cell("a", "x"), cell("b", "=x")}, {}},
      {"requirements with no definer make no edge", {cell("a", "=x"), cell("b", "x nowhere")},
       {{"a", "b", {"x"}}}},
      {"declared names link like source names",
       {cell("a", std::nullopt, {"k"}), cell("b", std::nullopt, {}, {"k"})},
       {{"a", "b", {"k"}}}},
      {"a cell that does not parse defines nothing from its source",
       {cell("a", "=x"), cell("b", "!bad"), cell("c", "x")},
       {{"a", "c", {"x"}}}},
      {"duplicate ids can form a cycle", {cell("a", "=x"), cell("b", "x =y"), cell("a", "y")},
       {{"a", "b", {"x"}}, {"b", "a", {"y"}}}},
  };
  for (const EdgesCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeFrontEnd front_end;
    SourceAnalyzer analyzer(front_end);
    NotebookAnalysis analysis = analyze_cells(c.cells, analyzer);
    // There is one report per input cell, in input order, and duplicate ids are kept rather than
    // merged.
    ASSERT_EQ(analysis.cells.size(), c.cells.size());
    for (std::size_t i = 0; i < c.cells.size(); ++i) EXPECT_EQ(analysis.cells[i].id, c.cells[i].id);
    EXPECT_EQ(analysis.edges, c.expected);
  }
}

TEST(CellAnalysisTest, EachDistinctSourceIsParsedOnce) {
  testing::FakeFrontEnd front_end;
  SourceAnalyzer analyzer(front_end);
  // Cell a's expression "x" and cell c's expression "x" share one parse, while c's source "x" is
  // parsed again as a module. The cache therefore tells the two parse modes apart.
  std::vector<CellInput> cells{cell("a", "=x", {}, {}, {"x"}), cell("b", "=x"), cell("c", "x", {}, {}, {"x"})};
  (void)analyze_cells(cells, analyzer);
  (void)analyze_cells(cells, analyzer);
  // "=x" and "x" as modules, "x" as an expression: three parses in all.
  EXPECT_EQ(front_end.parses, 3);
  // The analyzer's own count matches the fake's, so the second analyze_cells call was served
  // entirely from the cache.
  EXPECT_EQ(analyzer.parse_count(), 3u);
}

}  // namespace
}  // namespace vireo::notebook_analysis
