// Hand-built syntax trees for tests: a nested description turned into a pre-order SyntaxTree.
//
//   SyntaxTree tree = module({assign("x", load("y")), expr(call(load("print"), {load("x")}))});
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "notebook_analysis/syntax_tree.h"

namespace vireo::notebook_analysis::testing {

// One node of a description: its kind, the field it fills in its parent, its expression context,
// an optional name and alias (empty means none), and its children in emit order. The defaults give
// a childless Pass node in the root field with Load context.
struct T {
  NodeKind kind = NodeKind::Pass;
  Field field = Field::root;
  ExprContext context = ExprContext::Load;
  std::string name;
  std::string alias;
  std::vector<T> children;
};

// Only the field the node fills in its parent changes. The vector overload marks every node in a
// list, which is how a list becomes one field's entries, as in at(Field::body, statements).
inline T at(Field field, T node) {
  node.field = field;
  return node;
}
inline std::vector<T> at(Field field, std::vector<T> nodes) {
  for (T& node : nodes) node.field = field;
  return nodes;
}
// An unnamed node in the root field; callers place it with at, or through a helper that does.
inline T n(NodeKind kind, std::vector<T> children = {}) { return T{kind, Field::root, ExprContext::Load, "", "", std::move(children)}; }
inline T named(NodeKind kind, std::string name, std::vector<T> children = {}) {
  return T{kind, Field::root, ExprContext::Load, std::move(name), "", std::move(children)};
}
// Name leaves differ in context and default field: load sits in value, store and del in targets. A
// caller that embeds one elsewhere must place it again with at.
inline T load(std::string id) { return T{NodeKind::Name, Field::value, ExprContext::Load, std::move(id), "", {}}; }
inline T store(std::string id) { return T{NodeKind::Name, Field::targets, ExprContext::Store, std::move(id), "", {}}; }
inline T del(std::string id) { return T{NodeKind::Name, Field::targets, ExprContext::Del, std::move(id), "", {}}; }

// Keeps both orders, a's nodes first. Several fields are laid out as one children list this way,
// because emit writes children in list order.
inline std::vector<T> concat(std::vector<T> a, std::vector<T> b) {
  for (T& item : b) a.push_back(std::move(item));
  return a;
}

// Statements and expressions -----------------------------------------------------------------
inline T expr(T value) { return n(NodeKind::Expr, {at(Field::value, std::move(value))}); }
// The Store target comes before the value among the Assign's children.
inline T assign(std::string target, T value) {
  return n(NodeKind::Assign, {store(std::move(target)), at(Field::value, std::move(value))});
}
inline T aug_assign(T target, T value) {
  // Only a Name target is switched to Store; any other target, such as an attribute, keeps its
  // context.
  target.context = target.kind == NodeKind::Name ? ExprContext::Store : target.context;
  return n(NodeKind::AugAssign, {at(Field::target, std::move(target)), at(Field::value, std::move(value))});
}
// The callee comes first, then each argument in the args field.
inline T call(T func, std::vector<T> args = {}) {
  return n(NodeKind::Call, concat({at(Field::func, std::move(func))}, at(Field::args, std::move(args))));
}
inline T ret(T value) { return n(NodeKind::Return, {at(Field::value, std::move(value))}); }
inline T constant() { return n(NodeKind::Constant); }
inline T compare(T left, T right) {
  return n(NodeKind::Compare, {at(Field::left, std::move(left)), at(Field::comparators, std::move(right))});
}
inline T attribute(T value) { return n(NodeKind::Attribute, {at(Field::value, std::move(value))}); }

// A parameter: `group` is posonlyargs, args, vararg, kwonlyargs or kwarg.
inline T param(std::string name, Field group = Field::args, std::vector<T> annotation = {}, std::vector<T> fallback = {}) {
  // The annotation comes before the defaults among the Arg's children; both are vectors, so an
  // empty one emits nothing. The field is set afterwards because named places the node in the root
  // field.
  T node = named(NodeKind::Arg, std::move(name), concat(at(Field::annotation, std::move(annotation)),
                                                         at(Field::defaults, std::move(fallback))));
  node.field = group;
  return node;
}
// The parameters become children of one Arguments node in the args field, as functions and lambdas
// expect.
inline T arguments(std::vector<T> params) { return at(Field::args, n(NodeKind::Arguments, std::move(params))); }

inline T function_def(std::string name, std::vector<T> params, std::vector<T> body, std::vector<T> decorators = {},
                      std::vector<T> returns = {}, std::vector<T> type_params = {}) {
  // Children are emitted in a fixed order: arguments, body, decorators, returns, type parameters.
  // Empty vectors add nothing, so function_def("f", {}, {}) gives a FunctionDef holding only an
  // empty Arguments node.
  std::vector<T> children{arguments(std::move(params))};
  children = concat(std::move(children), at(Field::body, std::move(body)));
  children = concat(std::move(children), at(Field::decorator_list, std::move(decorators)));
  children = concat(std::move(children), at(Field::returns, std::move(returns)));
  children = concat(std::move(children), at(Field::type_params, std::move(type_params)));
  return named(NodeKind::FunctionDef, std::move(name), std::move(children));
}
inline T class_def(std::string name, std::vector<T> body, std::vector<T> bases = {}) {
  // Bases come before the body among the ClassDef's children.
  return named(NodeKind::ClassDef, std::move(name),
               concat(at(Field::bases, std::move(bases)), at(Field::body, std::move(body))));
}
inline T lambda(std::vector<T> params, T body) {
  return n(NodeKind::Lambda, {arguments(std::move(params)), at(Field::body, std::move(body))});
}
inline T generator(T target, T iter, std::vector<T> ifs = {}) {
  // The target is forced to Store whatever the caller built, so load("x") can serve as the loop
  // variable. The Comprehension is already placed in generators, ready for list_comp.
  target.context = ExprContext::Store;
  return at(Field::generators, n(NodeKind::Comprehension, concat({at(Field::target, std::move(target)),
                                                                   at(Field::iter, std::move(iter))},
                                                                  at(Field::ifs, std::move(ifs)))));
}
inline T list_comp(T element, std::vector<T> generators) {
  // The element comes first, then the comprehensions in the order given.
  return n(NodeKind::ListComp, concat({at(Field::elt, std::move(element))}, std::move(generators)));
}
inline T alias(std::string name, std::string as_name = "") {
  // An empty as_name means no alias. The field becomes names so that import and import_from can
  // take the aliases as they are.
  T node = named(NodeKind::Alias, std::move(name));
  node.field = Field::names;
  node.alias = std::move(as_name);
  return node;
}
inline T import(std::vector<T> aliases) { return n(NodeKind::Import, std::move(aliases)); }
inline T import_from(std::vector<T> aliases) { return n(NodeKind::ImportFrom, std::move(aliases)); }
inline T declare(NodeKind kind, std::vector<std::string> names) {
  std::vector<T> children;
  // Each declared name becomes an Identifier node in the names field.
  for (auto& name : names) children.push_back(at(Field::names, named(NodeKind::Identifier, std::move(name))));
  return n(kind, std::move(children));
}

// Emits `node` and its subtree; recursive, so only for the small trees tests describe.
inline void emit(SyntaxTree& tree, const T& node) {
  // Non-empty names and aliases are interned into the tree; empty ones become kNoName. The node is
  // opened before its children are emitted and closed with the index open returned after the last
  // child, which gives the pre-order layout.
  NameId name = node.name.empty() ? kNoName : tree.intern(node.name);
  NameId alias = node.alias.empty() ? kNoName : tree.intern(node.alias);
  NodeIndex index = tree.open(node.kind, node.field, node.context, name, alias);
  for (const T& child : node.children) emit(tree, child);
  tree.close(index);
}

// Wraps the statements in a Module node in the body field and returns the finished tree.
inline SyntaxTree module(std::vector<T> statements) {
  SyntaxTree tree;
  emit(tree, n(NodeKind::Module, at(Field::body, std::move(statements))));
  return tree;
}

}  // namespace vireo::notebook_analysis::testing
