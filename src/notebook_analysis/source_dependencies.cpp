#include "notebook_analysis/source_dependencies.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

#include "notebook_analysis/python_names.h"

namespace vireo::notebook_analysis {
namespace {

using Name = std::uint32_t;          // a name interned for one call
using Position = std::uint32_t;      // a cell position
constexpr Position kNone = 0xFFFFFFFFu;

// What the planner keeps of the notebook: every name interned, and for each cell the names it
// defines and the names it requires, each requirement paired with the latest earlier cell that
// defines it — the edge the requirement follows. All lists live in flat arrays, sliced per cell.
class Notebook {
 public:
  explicit Notebook(std::size_t cells) : def_begin_(cells + 1, 0), req_begin_(cells + 1, 0) {}

  Name intern(std::string_view text) {
    auto [entry, added] = ids_.try_emplace(text, static_cast<Name>(texts_.size()));
    if (added) {
      texts_.push_back(text);
      latest_definer_.push_back(kNone);
      stamp_.push_back(kNone);
    }
    return entry->second;
  }

  // Adds cell `cell` (cells come in order): `defined` and `required` are its names, each list in
  // ascending order without duplicates. The cell's requirements are those it does not define
  // itself, and a cell's own definitions never satisfy them, so the latest definers are looked up
  // before the cell's definitions replace them.
  void add_cell(Position cell, std::span<const std::string> defined, std::span<const std::string> required) {
    for (const std::string& text : defined) {
      Name name = intern(text);
      stamp_[name] = cell;
      defines_.push_back(name);
    }
    for (const std::string& text : required) {
      Name name = intern(text);
      if (stamp_[name] == cell) continue;
      requires_.push_back(name);
      upstream_.push_back(latest_definer_[name]);
    }
    def_begin_[cell + 1] = static_cast<Position>(defines_.size());
    req_begin_[cell + 1] = static_cast<Position>(requires_.size());
  }
  // After the last cell's requirements: its definitions do not count as anyone's latest definer.
  void record_definers(Position cell) {
    for (Name name : defines(cell)) latest_definer_[name] = cell;
  }

  [[nodiscard]] std::span<const Name> defines(Position cell) const {
    return std::span(defines_).subspan(def_begin_[cell], def_begin_[cell + 1] - def_begin_[cell]);
  }
  [[nodiscard]] std::span<const Name> requires_of(Position cell) const {
    return std::span(requires_).subspan(req_begin_[cell], req_begin_[cell + 1] - req_begin_[cell]);
  }
  [[nodiscard]] std::span<const Position> upstream_of(Position cell) const {
    return std::span(upstream_).subspan(req_begin_[cell], req_begin_[cell + 1] - req_begin_[cell]);
  }
  // The latest definer among the cells whose definitions were recorded.
  [[nodiscard]] Position latest_definer(Name name) const { return latest_definer_[name]; }
  [[nodiscard]] std::string_view text(Name name) const { return texts_[name]; }
  [[nodiscard]] std::size_t name_count() const { return texts_.size(); }

 private:
  std::unordered_map<std::string_view, Name> ids_;  // views into the analyzer's remembered results
  std::vector<std::string_view> texts_;
  std::vector<Position> latest_definer_;  // per name, while cells are added
  std::vector<Position> stamp_;           // per name: the last cell that defined it, while adding
  std::vector<Name> defines_;
  std::vector<Name> requires_;
  std::vector<Position> upstream_;  // parallel to requires_: the defining cell, or kNone
  std::vector<Position> def_begin_;
  std::vector<Position> req_begin_;
};

}  // namespace

// The selection is the least set that holds the last cell and is closed under two rules: a
// selected cell's requirement selects the latest cell before it that defines the name, and —
// because everything a selected cell needs is a need of the last cell too — also the latest cell
// before the last one that defines it, unless the last cell defines it itself (or it is no
// identifier, which a declared need of a cell may not be). Re-planning the whole notebook until
// the needs stop growing reaches the same least set one round per newly found cell; a worklist
// reaches it looking at each requirement once, whatever the shape of the notebook.
std::expected<std::vector<std::size_t>, std::string> notebook_source_dependencies(std::vector<std::string> sources,
                                                                                  SourceAnalyzer& analyzer) {
  if (sources.empty()) return std::vector<std::size_t>{};
  const auto cells = static_cast<Position>(sources.size());
  const Position last = cells - 1;

  // Every source is analyzed, in order, before anything is decided: the front end may fail the
  // whole call part-way (the caller checks for that), whichever cell the plan turns out to need.
  // A cell that does not parse defines nothing, so no requirement selects it: only the last cell's
  // own error can fail the plan.
  Notebook notebook(cells);
  const std::string* last_error = nullptr;
  for (Position cell = 0; cell < cells; ++cell) {
    const AnalysisResult& names = analyzer.analyze_python(sources[cell], ParseMode::Module);
    if (names) {
      notebook.add_cell(cell, names->defined, names->required);
    } else {
      notebook.add_cell(cell, {}, {});
      if (cell == last) last_error = &names.error();
    }
    if (cell != last) notebook.record_definers(cell);
  }
  if (last_error != nullptr) return std::unexpected(*last_error);

  const UnicodeIdentifierClasses& classes = analyzer.identifier_classes();
  std::vector<char> defined_by_last(notebook.name_count(), 0);
  for (Name name : notebook.defines(last)) defined_by_last[name] = 1;

  std::vector<char> selected(cells, 0);
  std::vector<char> needed(notebook.name_count(), 0);
  std::vector<Name> needs;  // every name a selected cell requires, each once
  std::vector<Position> pending{last};
  selected[last] = 1;
  auto select = [&](Position cell) {
    if (cell == kNone || selected[cell]) return;
    selected[cell] = 1;
    pending.push_back(cell);
  };
  while (!pending.empty()) {
    Position cell = pending.back();
    pending.pop_back();
    std::span<const Name> required = notebook.requires_of(cell);
    std::span<const Position> upstream = notebook.upstream_of(cell);
    for (std::size_t i = 0; i < required.size(); ++i) {
      select(upstream[i]);
      Name name = required[i];
      if (needed[name]) continue;
      needed[name] = 1;
      needs.push_back(name);
      if (!defined_by_last[name] && is_python_identifier(notebook.text(name), classes)) {
        select(notebook.latest_definer(name));
      }
    }
  }

  std::vector<char> defined(notebook.name_count(), 0);
  std::vector<std::size_t> positions;
  for (Position cell = 0; cell < cells; ++cell) {
    if (!selected[cell]) continue;
    for (Name name : notebook.defines(cell)) defined[name] = 1;
    positions.push_back(cell);
  }
  std::vector<std::string_view> unresolved;
  for (Name name : needs) {
    if (!defined[name]) unresolved.push_back(notebook.text(name));
  }
  if (!unresolved.empty()) {
    std::ranges::sort(unresolved);
    std::string text = "Notebook deployment cannot find source for: ";
    for (std::size_t i = 0; i < unresolved.size(); ++i) {
      if (i > 0) text += ", ";
      text += unresolved[i];
    }
    text += ". Define these names in earlier cells, or pass runtime values as function arguments.";
    return std::unexpected(std::move(text));
  }
  return positions;
}

}  // namespace vireo::notebook_analysis
