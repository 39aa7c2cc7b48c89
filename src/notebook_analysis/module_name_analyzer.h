// ModuleNameAnalyzer: the name state of one Python scope (a module or cell, a function body, a
// lambda body or a class body) and the rules that combine nested scopes.
//
// The tree walker (name_analysis.h) drives it: reads go through `require`, bindings through
// `bind`, nested scopes are finished and merged with `include_child`, and `finish` closes the
// scope. Names are the interned ids of one SyntaxTree (plus ids the walker adds for import
// prefixes). Built-in names never reach these methods: the walker drops reads of them.
//
// Order matters only in class bodies, where a read is satisfied just by a binding seen before it;
// module, function and lambda scopes drop every name they bind anywhere when they finish.
#pragma once

#include <vector>

#include "notebook_analysis/name_id_set.h"

namespace vireo::notebook_analysis {

class ModuleNameAnalyzer {
 public:
  // `class_cell` is the id of "__class__" in the tree being analyzed (kNoName if it has none):
  // methods may read that implicit cell without requiring it from outside the class.
  explicit ModuleNameAnalyzer(bool is_class_body = false, NameId class_cell = kNoName)
      : class_cell_(class_cell), is_class_body_(is_class_body) {}

  // Empties every set (keeping buffers) and makes this a fresh scope of the given kind.
  void reset(bool is_class_body, NameId class_cell);

  // Records a read of a (non-built-in) name.
  void require(NameId name);
  void bind(NameId name) { bound_.insert(name); }
  void declare_global(NameId name) { globals_.insert(name); }
  void declare_nonlocal(NameId name) { nonlocals_.insert(name); }

  // Comprehension scopes: names bound by `for` targets of the comprehensions being visited.
  void push_comprehension_scope();
  void pop_comprehension_scope();
  void add_comprehension_target(NameId name);

  // Finishes `child` (a scope nested directly in this one) and merges what it requires.
  void include_child(ModuleNameAnalyzer& child);

  // Closes the scope. Afterwards `bound`, `required` and `global_requirements` hold its results.
  void finish();

  [[nodiscard]] bool is_class_body() const { return is_class_body_; }
  [[nodiscard]] const NameIdSet& bound() const { return bound_; }
  [[nodiscard]] const NameIdSet& required() const { return required_; }
  [[nodiscard]] const NameIdSet& global_requirements() const { return global_requirements_; }

 private:
  [[nodiscard]] bool in_comprehension_scope(NameId name) const;

  // Comprehension scopes in use are the first `scope_depth_` entries; the rest are kept for reuse.
  std::vector<NameIdSet> scopes_;
  std::size_t scope_depth_ = 0;
  NameIdSet bound_;
  NameIdSet required_;
  NameIdSet globals_;
  NameIdSet nonlocals_;
  // Required names declared `global` somewhere below: resolved at module level, past every
  // enclosing function scope.
  NameIdSet global_requirements_;
  // Class bodies only: names required by nested functions, lambdas and classes, which must not be
  // resolved against the class's own bindings.
  NameIdSet deferred_;
  NameId class_cell_;
  bool is_class_body_;
};

}  // namespace vireo::notebook_analysis
