/*
 * Builds each cell's defined and required names from its declared names, parsed source and extra
 * expressions, then links requirements to earlier definers. Name lists are kept sorted and
 * duplicate-free, so merging and subtraction are linear set operations.
 */
#include "notebook_analysis/cell_analysis.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "notebook_analysis/python_names.h"

namespace vireo::notebook_analysis {
namespace {

void sort_unique(NameList& names) {
  std::ranges::sort(names);
  // std::unique collapses only adjacent duplicates, so the sort must come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// `into` ∪= `more`; both sorted without duplicates.
void merge_into(NameList& into, const NameList& more) {
  if (more.empty()) return;
  NameList merged;
  merged.reserve(into.size() + more.size());
  std::ranges::set_union(into, more, std::back_inserter(merged));
  into = std::move(merged);
}

// `from` −= `remove`; both sorted without duplicates.
void subtract(NameList& from, const NameList& remove) {
  if (remove.empty() || from.empty()) return;
  NameList kept;
  kept.reserve(from.size());
  std::ranges::set_difference(from, remove, std::back_inserter(kept));
  from = std::move(kept);
}

struct IdPairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& key) const noexcept {
    std::size_t first = std::hash<std::string_view>{}(key.first);
    // Combines both ids' hashes asymmetrically, unlike a plain xor, so an edge and its reverse
    // usually hash differently.
    return first ^ (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ull + (first << 6) + (first >> 2));
  }
};

}  // namespace

CellReport analyze_cell(const CellInput& cell, SourceAnalyzer& analyzer) {
  const UnicodeIdentifierClasses& classes = analyzer.identifier_classes();
  NameList defines;
  NameList required;
  for (const std::string& name : cell.defines) {
    // Declared definitions drop built-in names, while declared requirements keep them.
    if (is_python_identifier(name, classes) && !is_python_builtin(name)) defines.push_back(name);
  }
  for (const std::string& name : cell.requires_) {
    if (is_python_identifier(name, classes)) required.push_back(name);  // built-ins stay
  }
  sort_unique(defines);
  sort_unique(required);

  std::optional<std::string> error;
  // A source that fails to parse records its error and adds no names, but declared names still
  // count.
  if (cell.source) {
    const AnalysisResult& names = analyzer.analyze_python(*cell.source, ParseMode::Module);
    if (names) {
      merge_into(defines, names->defined);
      merge_into(required, names->required);
    } else {
      error = names.error();
    }
  }
  for (const std::string& expression : cell.expressions) {
    const AnalysisResult& names = analyzer.analyze_python(expression, ParseMode::Expression);
    if (names) {
      merge_into(required, names->required);  // what an expression binds does not count
    } else if (!error) {
      error = names.error();
    }
  }
  // A cell never requires what it defines itself, from either origin: defines {x} with required
  // {x, y} leaves {y}.
  subtract(required, defines);
  return CellReport{cell.id, std::move(defines), std::move(required), std::move(error)};
}

NotebookAnalysis analyze_cells(std::span<const CellInput> cells, SourceAnalyzer& analyzer) {
  NotebookAnalysis analysis;
  analysis.cells.reserve(cells.size());
  for (const CellInput& cell : cells) analysis.cells.push_back(analyze_cell(cell, analyzer));

  // Views into the reports, which no longer move.
  std::unordered_map<std::string_view, std::string_view> last_definer;
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, IdPairHash> edge_index;
  for (const CellReport& report : analysis.cells) {
    for (const std::string& name : report.requires_) {
      auto definer = last_definer.find(name);
      // A name no earlier cell defined makes no edge and stays only a requirement in the report.
      if (definer == last_definer.end()) continue;
      auto key = std::make_pair(definer->second, std::string_view(report.id));
      // Each ordered (definer, requirer) pair gets one edge; further names from the same definer
      // append to it in the requirer's sorted order.
      if (auto edge = edge_index.find(key); edge != edge_index.end()) {
        analysis.edges[edge->second].names.push_back(name);
      } else {
        edge_index.emplace(key, analysis.edges.size());
        analysis.edges.push_back(DependencyEdge{std::string(definer->second), report.id, {name}});
      }
    }
    // After the requirements: a cell's own definitions never satisfy its own needs.
    for (const std::string& name : report.defines) last_definer[name] = report.id;
  }
  return analysis;
}

}  // namespace vireo::notebook_analysis
