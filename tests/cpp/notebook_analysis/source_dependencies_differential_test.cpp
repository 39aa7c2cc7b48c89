// The incremental planner against the re-planning reference (reference_source_dependencies.h) on
// many generated notebooks: both must give identical positions or identical error texts.
//
// Cells are random mixes of the statements whose names the planner cares about — plain, augmented
// and conditional bindings, functions (with `global`, defaults, nested `nonlocal`), classes,
// imports, `del`, top-level `global`, comprehensions, lambdas, loops — over a shared pool of names,
// laid out in shapes that stress the planner: forward and backward chains (each cell needs its
// neighbour's name, so the reference finds one cell per round), fan-in into the last cell, dense
// redefinitions over a tiny pool, cells that do not parse, sources repeated verbatim, and names
// that are built-ins or not identifiers at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "notebook_analysis/notebook_plan.h"
#include "notebook_analysis/source_dependencies.h"
#include "reference_source_dependencies.h"
#include "test_trees.h"

namespace vireo::notebook_analysis {
namespace {

using namespace testing;  // NOLINT: the tree-building vocabulary

// A front end that hands out the trees a test registered for each source text; a source
// registered without a tree does not parse.
class ScriptedFrontEnd final : public PythonFrontEnd {
 public:
  void add(const std::string& source, std::optional<std::vector<T>> statements) {
    scripts_.emplace(source, std::move(statements));
  }

  std::expected<void, ParseError> parse(std::string_view source, ParseMode /*mode*/, SyntaxTree& tree) override {
    tree.clear();
    const auto& statements = scripts_.at(std::string(source));
    if (!statements) return std::unexpected(ParseError{"invalid syntax in " + std::string(source), 5});
    emit(tree, n(NodeKind::Module, at(Field::body, *statements)));
    return {};
  }
  bool is_xid_start(char32_t c) const override { return c == 0xE9; }
  bool is_xid_continue(char32_t c) const override { return c == 0xE9; }

 private:
  std::unordered_map<std::string, std::optional<std::vector<T>>> scripts_;
};

enum class Shape : std::uint8_t { Random, ForwardChain, BackwardChain, FanIn, DenseRedefinitions, Count };

struct Notebook {
  std::vector<std::string> sources;
  ScriptedFrontEnd front_end;
};

class NotebookGenerator {
 public:
  explicit NotebookGenerator(std::uint32_t seed) : rng_(seed) {}

  void fill(Notebook& notebook, std::size_t cells, Shape shape) {
    shape_ = shape;
    // Chains give every cell a name of its own; the other shapes share a smaller pool, so names
    // are bound several times over (in the dense shape, by almost every cell).
    if (shape == Shape::ForwardChain || shape == Shape::BackwardChain) {
      pool_ = cells;
    } else if (shape == Shape::DenseRedefinitions) {
      pool_ = 2 + below(3);
    } else {
      pool_ = 2 + below(static_cast<int>(cells) / 2 + 2);
    }
    odd_names_ = chance(25);
    for (cell_ = 0; cell_ < cells; ++cell_) {
      std::string source = "cell " + std::to_string(cell_);
      if (cell_ > 0 && chance(3)) {  // the same text as an earlier cell
        notebook.sources.push_back(notebook.sources[below(static_cast<int>(cell_))]);
        continue;
      }
      bool last = cell_ + 1 == cells;
      if (chance(last ? 6 : 4)) {
        notebook.front_end.add(source, std::nullopt);
      } else {
        notebook.front_end.add(source, statements(last));
      }
      notebook.sources.push_back(std::move(source));
    }
  }

 private:
  int below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }

  static std::string pool_name(std::size_t index) { return "n" + std::to_string(index); }

  // A non-ASCII identifier, or one of two texts that are no identifiers (the front end binds
  // whatever it is given), which the last cell cannot declare as needs.
  static std::string odd_name(int which) {
    static const char* const kNames[] = {"é", "ü", "no-name"};  // ü is not XID_Start here
    return kNames[which % 3];
  }
  // A name to read: mostly from the pool, biased by the shape towards the neighbours' names.
  std::string read_name() {
    int roll = below(100);
    if (roll < 3) return "print";  // built-in
    if (odd_names_ && roll < 6) return odd_name(roll);
    if (shape_ == Shape::ForwardChain && roll < 50 && cell_ > 0) return pool_name(cell_ - 1);
    if (shape_ == Shape::BackwardChain && roll < 50) return pool_name((cell_ + 1) % pool_);
    return pool_name(below(static_cast<int>(pool_)));
  }
  std::string bound_name() {
    if (odd_names_ && chance(3)) return odd_name(below(3));
    return pool_name(below(static_cast<int>(pool_)));
  }

  T statement() {
    switch (below(14)) {
      case 0:
        return assign(bound_name(), load(read_name()));
      case 1:
        return assign(bound_name(), constant());
      case 2:
        return aug_assign(load(bound_name()), load(read_name()));
      case 3:  // if <a>: <b> = <c> else: <d>
        return n(NodeKind::If, {at(Field::test, load(read_name())), at(Field::body, assign(bound_name(), load(read_name()))),
                                at(Field::orelse, expr(load(read_name())))});
      case 4: {  // def <f>(p=<default>): [global <g>; <g> = p]; local = <r>; return local
        std::vector<T> body;
        if (chance(40)) {
          std::string global = bound_name();
          body.push_back(declare(NodeKind::Global, {global}));
          body.push_back(assign(global, load("p")));
        }
        body.push_back(assign("local", load(read_name())));
        body.push_back(ret(load("local")));
        std::vector<T> decorators;
        if (chance(20)) decorators.push_back(load(read_name()));
        return function_def(bound_name(), {param("p", Field::args, {}, {load(read_name())})}, std::move(body),
                            std::move(decorators));
      }
      case 5: {  // def <f>(): v = <r>; def inner(): nonlocal v; v = <s>; return inner
        T inner = function_def("inner", {}, {declare(NodeKind::Nonlocal, {"v"}), assign("v", load(read_name()))});
        return function_def(bound_name(), {}, {assign("v", load(read_name())), inner, ret(load("inner"))});
      }
      case 6: {  // class <C>(<base>): attr = <r>; def m(self): return <s>
        std::vector<T> bases;
        if (chance(50)) bases.push_back(load(read_name()));
        return class_def(bound_name(),
                         {assign("attr", load(read_name())), function_def("m", {param("self")}, {ret(load(read_name()))})},
                         std::move(bases));
      }
      case 7:  // import <a>.sub, mod as <b>
        return import({alias(bound_name() + ".sub"), alias("mod", bound_name())});
      case 8:  // from mod import <a>, x as <b>
        return import_from({alias(bound_name()), alias("x", bound_name())});
      case 9:
        return n(NodeKind::Delete, {del(bound_name())});
      case 10:
        return declare(NodeKind::Global, {bound_name()});
      case 11:  // [x for x in <a> if <b>] and lambda q: <c>
        return expr(call(load(read_name()), {list_comp(load("x"), {generator(load("x"), load(read_name()), {load(read_name())})}),
                                             lambda({param("q")}, load(read_name()))}));
      case 12:  // for <a> in <b>: <c>(<a>)
        return n(NodeKind::For, {at(Field::target, store(bound_name())), at(Field::iter, load(read_name())),
                                 at(Field::body, expr(load(read_name())))});
      default:
        return expr(call(load(read_name()), {load(read_name())}));
    }
  }

  std::vector<T> statements(bool last) {
    std::vector<T> result;
    if (shape_ == Shape::ForwardChain || shape_ == Shape::BackwardChain) {
      result.push_back(assign(pool_name(cell_), load(read_name())));  // the cell's own link
    }
    int count = 1 + below(3);
    for (int i = 0; i < count; ++i) result.push_back(statement());
    if (last) {
      // The anchor starts the chains and, for fan-in, reads a good share of the pool.
      if (shape_ == Shape::BackwardChain) result.push_back(expr(load(pool_name(0))));
      if (shape_ == Shape::ForwardChain && cell_ > 0) result.push_back(expr(load(pool_name(cell_ - 1))));
      if (shape_ == Shape::FanIn) {
        for (std::size_t i = 0; i < pool_; ++i) {
          if (chance(60)) result.push_back(expr(load(pool_name(i))));
        }
      }
    }
    return result;
  }

  std::mt19937 rng_;
  Shape shape_ = Shape::Random;
  bool odd_names_ = false;
  std::size_t cell_ = 0;
  std::size_t pool_ = 1;
};

struct Outcomes {
  int planned = 0;
  int planned_beyond_first_round = 0;  // needs found only through the last cell
  int syntax_errors = 0;
  int unresolved = 0;
};

// How many cells the first round of the reference selects: the last cell and what its edges reach.
std::size_t first_round_size(const std::vector<std::string>& sources, SourceAnalyzer& analyzer) {
  std::vector<CellInput> cells(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    cells[i].id = std::to_string(i);
    cells[i].source = sources[i];
  }
  return plan_cells(cells, {{cells.back().id}}, PlanDirection::Dependencies, analyzer).cell_ids.size();
}

void compare_on(std::uint32_t seed, std::size_t cells, Shape shape, Outcomes& outcomes) {
  Notebook notebook;
  NotebookGenerator(seed).fill(notebook, cells, shape);
  SourceAnalyzer reference_analyzer(notebook.front_end);
  SourceAnalyzer analyzer(notebook.front_end);
  auto expected = testing::reference_notebook_source_dependencies(notebook.sources, reference_analyzer);
  auto got = notebook_source_dependencies(notebook.sources, analyzer);
  ASSERT_EQ(got, expected) << "seed " << seed << ", " << cells << " cells, shape " << static_cast<int>(shape);
  if (expected) {
    ++outcomes.planned;
    if (expected->size() > first_round_size(notebook.sources, analyzer)) ++outcomes.planned_beyond_first_round;
  } else if (expected.error().starts_with("SyntaxError")) {
    ++outcomes.syntax_errors;
  } else {
    ++outcomes.unresolved;
  }
}

TEST(SourceDependenciesDifferentialTest, SmallNotebooksOfEveryShapePlanAsTheReferenceDoes) {
  Outcomes outcomes;
  for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
    auto shape = static_cast<Shape>(seed % static_cast<std::uint32_t>(Shape::Count));
    compare_on(seed, 1 + seed % 24, shape, outcomes);
    if (HasFatalFailure()) return;
  }
  // The generator must reach every outcome, or the comparison proves little.
  EXPECT_GT(outcomes.planned, 800);
  EXPECT_GT(outcomes.planned_beyond_first_round, 150);
  EXPECT_GT(outcomes.syntax_errors, 40);
  EXPECT_GT(outcomes.unresolved, 150);
}

TEST(SourceDependenciesDifferentialTest, LongerNotebooksPlanAsTheReferenceDoes) {
  Outcomes outcomes;
  for (std::uint32_t seed = 5001; seed <= 5040; ++seed) {
    auto shape = static_cast<Shape>(seed % static_cast<std::uint32_t>(Shape::Count));
    compare_on(seed, 60 + seed % 140, shape, outcomes);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(outcomes.planned, 10);
  EXPECT_GT(outcomes.planned_beyond_first_round, 3);
}

}  // namespace
}  // namespace vireo::notebook_analysis
