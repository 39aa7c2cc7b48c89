// SyntaxTree: a compact, pre-order copy of a Python abstract syntax tree, made for name analysis.
//
// The tree mirrors the node kinds and field names of Python's `ast` module, but keeps only what
// the name analyzer reads: each node's kind, the field of its parent that holds it, its expression
// context, and the identifiers that name things (a `Name`'s id, a definition's name, an import
// alias, a capture). Identifiers the analyzer never reads (attribute names, keyword-argument names,
// the module of a from-import, class-pattern attribute names) are not kept. Constants keep no value.
//
// Layout: nodes live in one vector in pre-order. A node's children follow it directly, in the field
// order of Python's `ast` module, and `end` is the index one past its last descendant, so the next
// sibling of node i is node `end` and the subtree of node 0 is the whole tree. Identifiers are
// interned per tree: equal texts share one `NameId`.
//
// Building (by the CPython converter, or by hand in tests):
//
//   SyntaxTree tree;
//   NodeIndex module = tree.open(NodeKind::Module, Field::root);
//   NodeIndex assign = tree.open(NodeKind::Assign, Field::body);
//   tree.leaf(NodeKind::Name, Field::targets, ExprContext::Store, tree.intern("x"));
//   tree.leaf(NodeKind::Constant, Field::value);
//   tree.close(assign);
//   tree.close(module);
//
// `clear()` empties the tree but keeps its buffers, so one tree can be refilled cell after cell.
// Not thread-safe; a tree is built and read by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vireo::notebook_analysis {

using NodeIndex = std::uint32_t;
using NameId = std::uint32_t;
inline constexpr NameId kNoName = 0xFFFFFFFFu;

enum class NodeKind : std::uint8_t {
  // Roots.
  Module,
  Expression,
  // Statements.
  FunctionDef,
  AsyncFunctionDef,
  ClassDef,
  Return,
  Delete,
  Assign,
  TypeAlias,
  AugAssign,
  AnnAssign,
  For,
  AsyncFor,
  While,
  If,
  With,
  AsyncWith,
  Match,
  Raise,
  Try,
  TryStar,
  Assert,
  Import,
  ImportFrom,
  Global,
  Nonlocal,
  Expr,
  Pass,
  Break,
  Continue,
  // Expressions.
  BoolOp,
  NamedExpr,
  BinOp,
  UnaryOp,
  Lambda,
  IfExp,
  Dict,
  Set,
  ListComp,
  SetComp,
  DictComp,
  GeneratorExp,
  Await,
  Yield,
  YieldFrom,
  Compare,
  Call,
  FormattedValue,
  JoinedStr,
  Constant,
  Attribute,
  Subscript,
  Starred,
  Name,
  List,
  Tuple,
  Slice,
  // Helper nodes.
  Comprehension,  // one `for ... in ... if ...` clause
  ExceptHandler,  // `name`: the `as` name, if any
  Arguments,      // children: one Arg per parameter, tagged with its parameter group
  Arg,            // `name`: the parameter; children: its annotation and its default value
  Keyword,
  Alias,       // `name`: the imported (possibly dotted) name; `alias`: the `as` name, if any
  WithItem,
  MatchCase,
  Identifier,  // a bare name listed by `global` or `nonlocal`
  // Patterns.
  MatchValue,
  MatchSingleton,
  MatchSequence,
  MatchMapping,  // `name`: the `**rest` capture, if any
  MatchClass,
  MatchStar,  // `name`: the capture, if any
  MatchAs,    // `name`: the capture, if any
  MatchOr,
  // Type parameters (`name` holds the parameter's own name).
  TypeVar,
  ParamSpec,
  TypeVarTuple,
};

// The field of the parent node that holds a child, named as in Python's `ast` module. Parameters
// carry their group (`posonlyargs`, `args`, `vararg`, `kwonlyargs`, `kwarg`) and their default
// value is a child of the parameter in field `defaults`.
enum class Field : std::uint8_t {
  root,
  annotation,
  args,
  bases,
  body,
  bound,
  cases,
  cause,
  cls,
  comparators,
  context_expr,
  decorator_list,
  default_value,
  defaults,
  elt,
  elts,
  exc,
  finalbody,
  format_spec,
  func,
  generators,
  guard,
  handlers,
  ifs,
  items,
  iter,
  key,
  keys,
  keywords,
  kwarg,
  kwd_patterns,
  kwonlyargs,
  left,
  lower,
  msg,
  name,
  names,
  operand,
  optional_vars,
  orelse,
  pattern,
  patterns,
  posonlyargs,
  returns,
  right,
  slice,
  step,
  subject,
  target,
  targets,
  test,
  type,
  type_params,
  upper,
  value,
  values,
  vararg,
};

enum class ExprContext : std::uint8_t { Load, Store, Del };

struct Node {
  NodeKind kind;
  Field field;          // the parent's field that holds this node
  ExprContext context;  // meaningful for Name (and the other expressions that carry one)
  NodeIndex end;        // one past the last node of this subtree
  NameId name;          // see NodeKind; kNoName when absent
  NameId alias;         // Alias only: the `as` name; kNoName when absent
};

class SyntaxTree {
 public:
  SyntaxTree() = default;
  SyntaxTree(SyntaxTree&&) noexcept = default;
  SyntaxTree& operator=(SyntaxTree&&) noexcept = default;

  // Appends a node whose children follow until the matching `close`.
  NodeIndex open(NodeKind kind, Field field, ExprContext context = ExprContext::Load, NameId name = kNoName,
                 NameId alias = kNoName);
  // Ends the subtree started by `open(...)` that returned `node`.
  void close(NodeIndex node) { nodes_[node].end = static_cast<NodeIndex>(nodes_.size()); }
  // A node without children.
  NodeIndex leaf(NodeKind kind, Field field, ExprContext context = ExprContext::Load, NameId name = kNoName,
                 NameId alias = kNoName);

  // The id of `text`, adding it on first use.
  NameId intern(std::string_view text);
  [[nodiscard]] std::optional<NameId> find_name(std::string_view text) const;
  [[nodiscard]] std::string_view name(NameId id) const { return *names_[id]; }
  [[nodiscard]] std::size_t name_count() const { return names_.size(); }

  [[nodiscard]] const Node& node(NodeIndex index) const { return nodes_[index]; }
  [[nodiscard]] std::span<const Node> nodes() const { return nodes_; }
  [[nodiscard]] std::size_t size() const { return nodes_.size(); }
  [[nodiscard]] bool empty() const { return nodes_.empty(); }

  void clear();

 private:
  std::vector<Node> nodes_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  // Owns the texts; node-based, so the pointers in `names_` stay valid as it grows.
  std::unordered_map<std::string, NameId, TextHash, std::equal_to<>> index_;
  std::vector<const std::string*> names_;
};

}  // namespace vireo::notebook_analysis
