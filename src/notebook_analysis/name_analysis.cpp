/*
 * Walks a flattened SyntaxTree with an explicit task stack, feeding reads and bindings to a stack
 * of ModuleNameAnalyzer scopes reused between calls. A node's subtree occupies the indices after
 * it up to its end, so siblings are stepped by jumping to end. analyze visits the top-level nodes
 * and finishes the top scope. It returns the sorted texts of the bound names and of the required
 * names that are not bound.
 */
#include "notebook_analysis/name_analysis.h"

#include <algorithm>

#include "notebook_analysis/python_names.h"

namespace vireo::notebook_analysis {

// The walk keeps Python's evaluation-visible order: a node's actions run in the order of the rules
// (for example a function's decorators, parameter defaults and annotations before its body), and
// a task pushed later runs earlier. A nested scope is opened only after everything its parent
// visits on its behalf, so scopes always nest as a stack; this is equivalent to interleaving them,
// because a child scope's state is independent of its parent's until it is included.

void TreeNameAnalyzer::reset(const SyntaxTree& tree) {
  tree_ = &tree;
  nodes_ = tree.nodes();
  tasks_.clear();
  depth_ = 0;
  class_cell_ = tree.find_name("__class__").value_or(kNoName);
  // Per-tree cache of built-in checks: -1 unknown, 0 not built-in, 1 built-in.
  builtin_.assign(tree.name_count(), -1);
  extra_ids_.clear();
  extra_names_.clear();
}

SourceNames TreeNameAnalyzer::analyze(const SyntaxTree& tree) {
  reset(tree);
  if (tree.empty()) return {};
  if (scopes_.empty()) scopes_.emplace_back();
  scopes_[0].reset(false, class_cell_);
  depth_ = 1;
  push(Op::VisitSiblings, 0, static_cast<NodeIndex>(tree.size()));
  run();

  ModuleNameAnalyzer& top = scopes_[0];
  top.finish();
  NameIdSet required;
  required.insert_all(top.required());
  required.insert_all(top.global_requirements());
  // Bound names are subtracted again because global requirements from nested scopes were never
  // filtered against module bindings: a function reading a global x that the cell also binds
  // yields no requirement.
  required.erase_all(top.bound());
  SourceNames names{sorted_texts(top.bound().items()), sorted_texts(required.items())};
  tree_ = nullptr;
  nodes_ = {};
  return names;
}

void TreeNameAnalyzer::run() {
  while (!tasks_.empty()) {
    Task task = tasks_.back();
    tasks_.pop_back();
    switch (task.op) {
      case Op::VisitSiblings:
        if (task.a < task.b) {
          // The rest of the range is pushed before visiting, so the tasks this node's visit pushes
          // run first, keeping siblings in source order.
          push(Op::VisitSiblings, nodes_[task.a].end, task.b);
          visit(task.a);
        }
        break;
      case Op::VisitField:
        // Visits the next node in the range with the wanted field and re-queues what follows it; a
        // range with no match does nothing.
        for (NodeIndex i = task.a; i < task.b; i = nodes_[i].end) {
          if (nodes_[i].field == task.field) {
            push(Op::VisitField, nodes_[i].end, task.b, task.field);
            visit(i);
            break;
          }
        }
        break;
      case Op::Bind:
        current().bind(task.a);
        break;
      case Op::BeginScope:
        if (depth_ == scopes_.size()) scopes_.emplace_back();
        // The task's value says whether the new scope is a class body: 1 for classes, 0 for
        // functions and lambdas.
        scopes_[depth_].reset(task.a != 0, class_cell_);
        ++depth_;
        break;
      case Op::EndScope:
        // The module scope at depth 1 is never popped here; analyze finishes it itself.
        if (depth_ > 1) {
          scopes_[depth_ - 2].include_child(scopes_[depth_ - 1]);
          --depth_;
        }
        break;
      case Op::BindArguments:
        bind_arguments(task.a);
        break;
      case Op::PushComprehension:
        current().push_comprehension_scope();
        break;
      case Op::PopComprehension:
        current().pop_comprehension_scope();
        break;
      case Op::CollectTargets:
        collect_target_names(task.a);
        break;
    }
  }
}

std::optional<NodeIndex> TreeNameAnalyzer::child(NodeIndex parent, Field field) const {
  // Returns the first direct child with that field, stepping from sibling to sibling through end.
  for (NodeIndex i = parent + 1; i < nodes_[parent].end; i = nodes_[i].end) {
    if (nodes_[i].field == field) return i;
  }
  return std::nullopt;
}

void TreeNameAnalyzer::visit(NodeIndex index) {
  const Node& node = nodes_[index];
  switch (node.kind) {
    case NodeKind::Name:
      if (node.name == kNoName) return;
      if (node.context == ExprContext::Load) {
        require(node.name);
      } else {
        current().bind(node.name);  // Store, and Del too: `del x` binds x
      }
      return;
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef:
      visit_function(index, node);
      return;
    case NodeKind::ClassDef:
      visit_class(index, node);
      return;
    case NodeKind::Lambda:
      visit_lambda(index, node);
      return;
    case NodeKind::ListComp:
    case NodeKind::SetComp:
    case NodeKind::GeneratorExp:
    case NodeKind::DictComp:
      visit_comprehension_parts(index, node);
      return;
    case NodeKind::AugAssign:
      // x += 1 reads x before rebinding it, so a plain-name target is required before the children
      // are pushed and the target binds it.
      if (auto target = child(index, Field::target); target && nodes_[*target].kind == NodeKind::Name) {
        if (nodes_[*target].name != kNoName) require(nodes_[*target].name);
      }
      push_children(index);  // the target (binding a plain name), then the value
      return;
    case NodeKind::Import:
    case NodeKind::ImportFrom:
      visit_import(index, node, node.kind == NodeKind::Import);
      return;
    case NodeKind::Global:
    case NodeKind::Nonlocal:
      // At the top level `global` changes nothing (the names are already module names); treating
      // it like a function's declaration would drop the cell's own bindings of those names.
      if (node.kind == NodeKind::Global && depth_ == 1) return;
      for (NodeIndex i = index + 1; i < node.end; i = nodes_[i].end) {
        if (nodes_[i].kind != NodeKind::Identifier || nodes_[i].name == kNoName) continue;
        if (node.kind == NodeKind::Global) {
          current().declare_global(nodes_[i].name);
        } else {
          current().declare_nonlocal(nodes_[i].name);
        }
      }
      return;
    case NodeKind::ExceptHandler:
      // Tasks run last-pushed first, so this evaluates the type, binds the name, then walks the
      // body.
      push_field(index, Field::body);
      if (node.name != kNoName) push(Op::Bind, node.name);
      push_field(index, Field::type);
      return;
    case NodeKind::MatchAs:
      if (node.name != kNoName) push(Op::Bind, node.name);
      push_field(index, Field::pattern);
      return;
    case NodeKind::MatchStar:
      // Nothing inside a star pattern is visited; its name is bound at once.
      if (node.name != kNoName) current().bind(node.name);
      return;
    case NodeKind::MatchMapping:
      if (node.name != kNoName) push(Op::Bind, node.name);
      push_field(index, Field::patterns);
      push_field(index, Field::keys);
      return;
    default:
      // Type parameters land here too: their bounds and defaults are visited, their own names
      // are never bound.
      push_children(index);
      return;
  }
}

void TreeNameAnalyzer::visit_function(NodeIndex index, const Node& node) {
  // The function's name is bound in the enclosing scope at once. The rest runs in reverse push
  // order: decorators, parameter annotations and defaults, return annotation and type parameters
  // in the enclosing scope. Then a new scope binds the parameters, walks the body and is merged
  // back.
  if (node.name != kNoName) current().bind(node.name);
  auto arguments = child(index, Field::args);
  push(Op::EndScope);
  push_field(index, Field::body);
  if (arguments) push(Op::BindArguments, *arguments);
  push(Op::BeginScope, 0);
  push_field(index, Field::type_params);
  push_field(index, Field::returns);
  if (arguments) visit_arguments_in_defining_scope(*arguments);
  push_field(index, Field::decorator_list);
}

void TreeNameAnalyzer::visit_class(NodeIndex index, const Node& node) {
  // Like a function but without parameters, and the new scope is a class body, where reads are
  // satisfied only by earlier bindings.
  if (node.name != kNoName) current().bind(node.name);
  push(Op::EndScope);
  push_field(index, Field::body);
  push(Op::BeginScope, 1);
  push_field(index, Field::type_params);
  push_field(index, Field::keywords);
  push_field(index, Field::bases);
  push_field(index, Field::decorator_list);
}

void TreeNameAnalyzer::visit_lambda(NodeIndex index, const Node& /*node*/) {
  auto arguments = child(index, Field::args);
  // Same shape as a function, without a name, decorators or return annotation.
  push(Op::EndScope);
  push_field(index, Field::body);
  if (arguments) push(Op::BindArguments, *arguments);
  push(Op::BeginScope, 0);
  if (arguments) visit_arguments_in_defining_scope(*arguments);
}

void TreeNameAnalyzer::visit_comprehension_parts(NodeIndex index, const Node& node) {
  scratch_.clear();
  for (NodeIndex i = index + 1; i < node.end; i = nodes_[i].end) {
    if (nodes_[i].field == Field::generators) scratch_.push_back(i);
  }
  // Without generators no comprehension scope is pushed, so none is popped.
  if (!scratch_.empty()) push(Op::PopComprehension);
  if (node.kind == NodeKind::DictComp) {
    push_field(index, Field::value);
    push_field(index, Field::key);
  } else {
    push_field(index, Field::elt);
  }
  // Generators are pushed last to first so they run in source order. The first iterable runs in
  // the enclosing scope, then the scope opens, and each generator records its targets, visits its
  // conditions, then the next iterable. The element, or key then value, runs last.
  for (std::size_t k = scratch_.size(); k > 0; --k) {
    NodeIndex generator = scratch_[k - 1];
    push_field(generator, Field::ifs);
    if (auto target = child(generator, Field::target)) push(Op::CollectTargets, *target);
    // The first iterable is evaluated in the enclosing scope, before the comprehension's exists.
    if (k == 1) push(Op::PushComprehension);
    push_field(generator, Field::iter);
  }
}

void TreeNameAnalyzer::visit_import(NodeIndex index, const Node& node, bool plain_import) {
  for (NodeIndex i = index + 1; i < node.end; i = nodes_[i].end) {
    const Node& alias = nodes_[i];
    if (alias.kind != NodeKind::Alias) continue;
    if (NameId name = imported_name(alias, plain_import); name != kNoName) current().bind(name);
  }
}

NameId TreeNameAnalyzer::imported_name(const Node& alias, bool plain_import) {
  if (alias.name == kNoName) return kNoName;
  if (!plain_import && text(alias.name) == "*") return kNoName;  // a star import binds nothing we can see
  if (alias.alias != kNoName) return alias.alias;
  // A plain import without an alias binds only the first dotted component: import os.path binds
  // os.
  return plain_import ? first_component(alias.name) : alias.name;
}

void TreeNameAnalyzer::visit_arguments_in_defining_scope(NodeIndex arguments) {
  // Runs in this order: each positional-only, positional and keyword-only parameter's annotation
  // then default, then the annotations of *args and **kwargs. Tasks run last-pushed first.
  scratch_.clear();
  const Node& node = nodes_[arguments];
  for (NodeIndex i = arguments + 1; i < node.end; i = nodes_[i].end) {
    Field group = nodes_[i].field;
    if (group == Field::posonlyargs || group == Field::args || group == Field::kwonlyargs) scratch_.push_back(i);
  }
  for (Field variadic : {Field::vararg, Field::kwarg}) {
    for (NodeIndex i = arguments + 1; i < node.end; i = nodes_[i].end) {
      if (nodes_[i].field == variadic) scratch_.push_back(i);
    }
  }
  // Pushed in reverse so parameters run in order; each annotation is pushed after its default so
  // the annotation runs first.
  for (std::size_t k = scratch_.size(); k > 0; --k) {
    NodeIndex parameter = scratch_[k - 1];
    Field group = nodes_[parameter].field;
    if (group != Field::vararg && group != Field::kwarg) push_field(parameter, Field::defaults);
    push_field(parameter, Field::annotation);
  }
}

void TreeNameAnalyzer::bind_arguments(NodeIndex arguments) {
  const Node& node = nodes_[arguments];
  for (NodeIndex i = arguments + 1; i < node.end; i = nodes_[i].end) {
    // Binds each direct Arg child's name in the scope just opened.
    if (nodes_[i].kind == NodeKind::Arg && nodes_[i].name != kNoName) current().bind(nodes_[i].name);
  }
}

void TreeNameAnalyzer::collect_target_names(NodeIndex target) {
  scratch_.clear();
  scratch_.push_back(target);
  // An explicit stack walks nested tuple, list and starred targets: for (a, (b, *c)) records a, b
  // and c.
  while (!scratch_.empty()) {
    NodeIndex index = scratch_.back();
    scratch_.pop_back();
    const Node& node = nodes_[index];
    switch (node.kind) {
      case NodeKind::Name:
        if (node.name != kNoName) current().add_comprehension_target(node.name);
        break;
      case NodeKind::Starred:
      case NodeKind::List:
      case NodeKind::Tuple:
        for (NodeIndex i = index + 1; i < node.end; i = nodes_[i].end) scratch_.push_back(i);
        break;
      default:
        break;  // attribute and subscript targets add nothing and are not visited
    }
  }
}

void TreeNameAnalyzer::require(NameId name) {
  if (is_builtin(name)) return;
  current().require(name);
}

bool TreeNameAnalyzer::is_builtin(NameId name) {
  // Ids added for import prefixes lie past the cache and are checked every time.
  if (name >= builtin_.size()) return is_python_builtin(text(name));
  if (builtin_[name] < 0) builtin_[name] = is_python_builtin(text(name)) ? 1 : 0;
  return builtin_[name] == 1;
}

NameId TreeNameAnalyzer::first_component(NameId dotted) {
  std::string_view full = text(dotted);
  std::size_t dot = full.find('.');
  // Reuses the tree's id when the head already appears there, otherwise a per-tree extra id after
  // the tree's names: with 10 names, the first new head gets id 10.
  if (dot == std::string_view::npos) return dotted;
  std::string_view head = full.substr(0, dot);
  if (auto id = tree_->find_name(head)) return *id;
  std::string key(head);
  if (auto found = extra_ids_.find(key); found != extra_ids_.end()) return found->second;
  auto id = static_cast<NameId>(tree_->name_count() + extra_names_.size());
  extra_names_.push_back(key);
  extra_ids_.emplace(std::move(key), id);
  return id;
}

std::string_view TreeNameAnalyzer::text(NameId name) const {
  std::size_t own = tree_->name_count();
  // Ids below the tree's count are its own names; larger ones index extra_names_.
  return name < own ? tree_->name(name) : std::string_view(extra_names_[name - own]);
}

NameList TreeNameAnalyzer::sorted_texts(std::span<const NameId> names) const {
  NameList texts;
  texts.reserve(names.size());
  for (NameId name : names) texts.emplace_back(text(name));
  // Sorting texts rather than ids makes results independent of interning order.
  std::ranges::sort(texts);
  return texts;
}

}  // namespace vireo::notebook_analysis
