// Name analysis of one parsed piece of Python source: which names it binds at its top level and
// which it requires from outside.
//
//   TreeNameAnalyzer analyzer;           // reusable; keeps its buffers between trees
//   SourceNames names = analyzer.analyze(tree);
//
// The rules are those of ModuleNameAnalyzer, driven in Python's evaluation order; a `global`
// statement at the top level is a no-op, as in Python (it must not drop the cell's own bindings).
// The walk is iterative (an explicit work stack), so arbitrarily deep trees cannot overflow the
// machine stack. Not thread-safe: one analyzer per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "notebook_analysis/module_name_analyzer.h"
#include "notebook_analysis/syntax_tree.h"

namespace vireo::notebook_analysis {

// Names in ascending byte order, without duplicates.
using NameList = std::vector<std::string>;

struct SourceNames {
  NameList defined;
  NameList required;

  friend bool operator==(const SourceNames&, const SourceNames&) = default;
};

class TreeNameAnalyzer {
 public:
  // Analyzes the tree rooted at node 0 (a Module, an Expression, or any single node) as the top
  // level of a module. An empty tree binds and requires nothing.
  SourceNames analyze(const SyntaxTree& tree);

 private:
  enum class Op : std::uint8_t {
    VisitSiblings,      // a: first node, b: end of the run (visits every sibling in [a, b))
    VisitField,         // a: first candidate, b: end of the parent, field: which children
    Bind,               // a: name
    BeginScope,         // a: 1 for a class body
    EndScope,           // finish the innermost scope and include it in its parent
    BindArguments,      // a: Arguments node
    PushComprehension,  // open a comprehension scope in the current analyzer
    PopComprehension,   // close it
    CollectTargets,     // a: target node of a comprehension clause
  };
  struct Task {
    Op op;
    Field field;
    NodeIndex a;
    NodeIndex b;
  };

  void reset(const SyntaxTree& tree);
  void run();
  void visit(NodeIndex index);
  void visit_function(NodeIndex index, const Node& node);
  void visit_class(NodeIndex index, const Node& node);
  void visit_lambda(NodeIndex index, const Node& node);
  void visit_comprehension_parts(NodeIndex index, const Node& node);
  void visit_import(NodeIndex index, const Node& node, bool plain_import);
  // The name an import alias binds: its `as` name, else the first component of the module path
  // (plain `import`) or the imported name (`from ... import`); kNoName for a star import.
  NameId imported_name(const Node& alias, bool plain_import);
  // Schedules, in the enclosing scope, each parameter's annotation and default value.
  void visit_arguments_in_defining_scope(NodeIndex arguments);
  void bind_arguments(NodeIndex arguments);
  void collect_target_names(NodeIndex target);

  void push(Op op, NodeIndex a = 0, NodeIndex b = 0, Field field = Field::root) { tasks_.push_back({op, field, a, b}); }
  void push_field(NodeIndex parent, Field field) { push(Op::VisitField, parent + 1, nodes_[parent].end, field); }
  void push_children(NodeIndex parent) { push(Op::VisitSiblings, parent + 1, nodes_[parent].end); }
  // The first child of `parent` held in `field`, or nullopt.
  [[nodiscard]] std::optional<NodeIndex> child(NodeIndex parent, Field field) const;

  ModuleNameAnalyzer& current() { return scopes_[depth_ - 1]; }
  void require(NameId name);
  [[nodiscard]] bool is_builtin(NameId name);
  // The name bound by a plain `import a.b.c`: its first component.
  NameId first_component(NameId dotted);
  [[nodiscard]] std::string_view text(NameId name) const;
  NameList sorted_texts(std::span<const NameId> names) const;

  const SyntaxTree* tree_ = nullptr;
  std::span<const Node> nodes_;
  std::vector<Task> tasks_;
  // Scopes in use are the first `depth_` entries (innermost last); the rest are kept for reuse.
  std::vector<ModuleNameAnalyzer> scopes_;
  std::size_t depth_ = 0;
  NameId class_cell_ = kNoName;
  std::vector<std::int8_t> builtin_;  // per name id: -1 unknown, 0 no, 1 yes
  // Names that occur only as the first component of a dotted import; ids follow the tree's own.
  std::unordered_map<std::string, NameId> extra_ids_;
  std::vector<std::string> extra_names_;
  std::vector<NodeIndex> scratch_;
};

}  // namespace vireo::notebook_analysis
