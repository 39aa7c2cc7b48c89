/*
 * Tests TreeNameAnalyzer, which walks a SyntaxTree and reports the names code binds at module
 * level (defined) and the names it reads that no enclosing binding or built-in supplies
 * (required). Trees are built with the helpers of test_trees.h (n, at, load, store, assign and
 * others) and wrapped in a module. Each table row names one Python scoping rule and gives both
 * expected lists in byte order. Further tests cover empty trees, an Expression root, output order,
 * and trees 50,000 and 100,000 levels deep, which the walker must handle with its own stack.
 */
#include "notebook_analysis/name_analysis.h"

#include <gtest/gtest.h>

#include "test_trees.h"

namespace vireo::notebook_analysis {
namespace {

using namespace testing;  // NOLINT: the tree-building vocabulary

// A table row: a label, the module's statements, and the sorted lists expected in SourceNames.
struct Case {
  const char* what;
  std::vector<T> statements;
  NameList defined;
  NameList required;
};

// match msg:
//     case Point(x=px) | {0: val, **rest} | [*tail] if px: val
T match_statement() {
  // The class pattern reads Point through its cls field and binds px through a keyword pattern.
  T class_pattern = n(NodeKind::MatchClass, {at(Field::cls, load("Point")),
                                             at(Field::kwd_patterns, named(NodeKind::MatchAs, "px"))});
  // The mapping pattern's own name is its **rest capture. Its constant key reads nothing, and its
  // value pattern binds val.
  T mapping_pattern = named(NodeKind::MatchMapping, "rest",
                            {at(Field::keys, constant()), at(Field::patterns, named(NodeKind::MatchAs, "val"))});
  // A star capture inside a sequence pattern binds tail.
  T sequence_pattern = n(NodeKind::MatchSequence, {at(Field::patterns, named(NodeKind::MatchStar, "tail"))});
  // The names bound by all three alternatives are pooled, giving px, rest, tail and val as the
  // defined list.
  T alternatives = n(NodeKind::MatchOr, at(Field::patterns, std::vector<T>{class_pattern, mapping_pattern,
                                                                            sequence_pattern}));
  // The guard and the body read px and val, which the pattern binds, so only Point and msg stay
  // required.
  T match_case = n(NodeKind::MatchCase, {at(Field::pattern, alternatives), at(Field::guard, load("px")),
                                         at(Field::body, expr(load("val")))});
  return n(NodeKind::Match, {at(Field::subject, load("msg")), at(Field::cases, match_case)});
}

// Module-level reads are satisfied by a binding anywhere in the cell, but class bodies resolve in
// statement order. Functions, lambdas and comprehensions see enclosing function scopes but not
// class bodies. For example, with y = x then x = 1 in a class body, x is read before the class
// binds it, so x is required; swapping the two statements makes the read local. Expected lists are
// sorted by byte, as in the parameter row whose requirements run A, R, Ret, deco, dflt, g, kd.
std::vector<Case> cases() {
  return {
      {"module scope ignores order: print(x); x = 1",
       {expr(call(load("print"), {load("x")})), assign("x", constant())},
       {"x"},
       {}},
      {"an augmented assignment alone binds and requires nothing", {aug_assign(load("x"), constant())}, {"x"}, {}},
      {"class body: y = x then x = 1 requires x",
       {class_def("C", {assign("y", load("x")), assign("x", constant())})},
       {"C"},
       {"x"}},
      {"class body: x = 1 then y = x requires nothing",
       {class_def("C", {assign("x", constant()), assign("y", load("x"))})},
       {"C"},
       {}},
      {"class body: x += 1 requires x unless bound before",
       {class_def("C", {aug_assign(load("x"), constant())}), class_def("D", {assign("z", constant()),
                                                                              aug_assign(load("z"), constant())})},
       {"C", "D"},
       {"x"}},
      {"a method reading a class attribute by its bare name requires it",
       {class_def("C", {assign("attr", constant()), function_def("m", {param("self")}, {ret(load("attr"))})})},
       {"C"},
       {"attr"}},
      {"__class__ in a method is the implicit cell",
       {class_def("C", {function_def("m", {param("self")}, {ret(load("__class__"))})})},
       {"C"},
       {}},
      {"__class__ read in the class body itself is a requirement",
       {class_def("C", {assign("k", load("__class__"))})},
       {"C"},
       {"__class__"}},
      {"comprehension over items filtered by limit",
       {assign("r", list_comp(load("v"), {generator(load("v"), load("items"), {compare(load("v"), load("limit"))})}))},
       {"r"},
       {"items", "limit"}},
      {"comprehension over range() requires nothing",
       {assign("r", list_comp(load("i"), {generator(load("i"), call(load("range"), {constant()}))}))},
       {"r"},
       {}},
      {"the first iterable is read outside the comprehension: [x for x in x]",
       {expr(list_comp(load("x"), {generator(load("x"), load("x"))}))},
       {},
       {"x"}},
      {"later iterables see earlier targets",
       {expr(list_comp(load("b"), {generator(load("a"), load("rows")), generator(load("b"), load("a"))}))},
       {},
       {"rows"}},
      {"nested tuple and starred targets are comprehension names",
       {expr(list_comp(n(NodeKind::Tuple, at(Field::elts, {load("a"), load("b"), load("c")})),
                       {generator(n(NodeKind::Tuple,
                                    at(Field::elts, {load("a"), n(NodeKind::Starred, {at(Field::value, n(NodeKind::List,
                                                                  at(Field::elts, {load("b"), load("c")})))})})),
                                  load("pairs"))}))},
       {},
       {"pairs"}},
      {"attribute targets in a comprehension are neither visited nor bound",
       {expr(list_comp(load("q"), {generator(attribute(load("obj")), load("seq"))}))},
       {},
       {"q", "seq"}},
      {"a walrus in a comprehension binds in the enclosing scope",
       {expr(list_comp(n(NodeKind::NamedExpr, {at(Field::target, store("y")), at(Field::value, load("x"))}),
                       {generator(load("x"), load("data"))}))},
       {"y"},
       {"data"}},
      {"global g assigned in a function binds only the function",
       {function_def("f", {}, {declare(NodeKind::Global, {"g"}), assign("g", constant())})},
       {"f"},
       {}},
      {"global g read in a function requires g even when an enclosing function binds it",
       {function_def("outer", {}, {assign("g", constant()),
                                   function_def("f", {}, {declare(NodeKind::Global, {"g"}), ret(load("g"))})})},
       {"outer"},
       {"g"}},
      {"global at module level keeps the cell's own binding",
       {declare(NodeKind::Global, {"x"}), assign("x", constant())},
       {"x"},
       {}},
      {"nonlocal names are not bindings of the inner function",
       {function_def("outer", {}, {assign("v", constant()),
                                   function_def("inner", {}, {declare(NodeKind::Nonlocal, {"v"}),
                                                              assign("v", load("w"))})})},
       {"outer"},
       {"w"}},
      {"a nested function sees its enclosing function's bindings",
       {function_def("outer", {}, {assign("v", constant()), function_def("inner", {}, {ret(load("v"))})})},
       {"outer"},
       {}},
      {"a nested function without the binding requires it",
       {function_def("outer", {}, {function_def("inner", {}, {ret(load("v"))})})},
       {"outer"},
       {"v"}},
      {"parameters bind in the body; defaults, annotations and decorators are read outside",
       {function_def("f",
                     {param("a", Field::posonlyargs, {load("A")}), param("b", Field::args, {}, {load("dflt")}),
                      param("rest", Field::vararg, {load("R")}), param("k", Field::kwonlyargs, {}, {load("kd")}),
                      param("opts", Field::kwarg)},
                     {ret(call(load("g"), {load("a"), load("b"), load("rest"), load("k"), load("opts")}))},
                     {load("deco")}, {load("Ret")})},
       {"f"},
       {"A", "R", "Ret", "deco", "dflt", "g", "kd"}},
      {"a default in a class body sees earlier class bindings",
       {class_def("C", {assign("d", constant()), function_def("m", {param("x", Field::args, {}, {load("d")})}, {})})},
       {"C"},
       {}},
      {"a generic function's annotation requires its own type parameter",
       {function_def("f", {param("x", Field::args, {load("T")})}, {ret(load("x"))}, {}, {},
                     {named(NodeKind::TypeVar, "T", {at(Field::bound, load("Bound"))})})},
       {"f"},
       {"Bound", "T"}},
      {"lambda parameters bind in its body; defaults are read outside",
       {assign("fn", lambda({param("a", Field::args, {}, {load("b")})}, call(load("a"), {load("c")})))},
       {"fn"},
       {"b", "c"}},
      {"a lambda in a class body does not see the class's bindings",
       {class_def("C", {assign("k", constant()), assign("fn", lambda({}, load("k")))})},
       {"C"},
       {"k"}},
      {"a lambda in a class-body comprehension sees the comprehension's names",
       {class_def("C", {expr(list_comp(lambda({}, load("i")), {generator(load("i"), load("src"))}))})},
       {"C"},
       {"src"}},
      {"import a.b.c binds a; import a as b binds b; a star import binds nothing",
       {import({alias("pkg.sub.mod")}), import({alias("numpy", "np")}), import_from({alias("*")}),
        import_from({alias("path", "p"), alias("sep")})},
       {"np", "p", "pkg", "sep"},
       {}},
      {"a dotted import prefix equal to a read name satisfies it",
       {import({alias("os.path")}), expr(call(attribute(load("os"))))},
       {"os"},
       {}},
      {"del x binds x", {n(NodeKind::Delete, {del("x")})}, {"x"}, {}},
      {"except ... as e binds e after reading the type",
       {n(NodeKind::Try, {at(Field::body, n(NodeKind::Pass)),
                          at(Field::handlers, named(NodeKind::ExceptHandler, "e",
                                                    {at(Field::type, load("MyError")),
                                                     at(Field::body, expr(call(load("log"), {load("e")})))}))})},
       {"e"},
       {"MyError", "log"}},
      {"class pattern with a keyword capture, mapping pattern with rest, star capture",
       {match_statement()},
       {"px", "rest", "tail", "val"},
       {"Point", "msg"}},
      {"built-in names are never required; ExceptionGroup is not built in",
       {expr(call(load("print"), {load("AttributeError"), load("ExceptionGroup"), load("__file__")}))},
       {},
       {"ExceptionGroup", "__file__"}},
      {"a class name is bound before its bases are read",
       {class_def("Outer", {class_def("Inner", {}, {load("Inner"), load("Base")})})},
       {"Outer"},
       {"Base"}},
  };
}

// Each row's statements are wrapped in a module node. Defined and required are checked separately,
// so a failure points at the list that differs.
TEST(NameAnalysisTest, AppliesTheScopingRules) {
  TreeNameAnalyzer analyzer;  // one analyzer for all cases: reuse must not leak state
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    SourceNames names = analyzer.analyze(module(c.statements));
    EXPECT_EQ(names.defined, c.defined);
    EXPECT_EQ(names.required, c.required);
  }
}

TEST(NameAnalysisTest, EmptyTreeBindsAndRequiresNothing) {
  TreeNameAnalyzer analyzer;
  // A tree with no nodes at all and a module with no statements both yield empty SourceNames.
  EXPECT_EQ(analyzer.analyze(SyntaxTree{}), SourceNames{});
  EXPECT_EQ(analyzer.analyze(module({})), SourceNames{});
}

TEST(NameAnalysisTest, ExpressionRootIsAnalyzedLikeAModule) {
  SyntaxTree tree;
  // An Expression root puts its content under the body field; f and x are required, but len is a
  // built-in and so is dropped.
  emit(tree, n(NodeKind::Expression, {at(Field::body, call(load("f"), {load("x"), load("len")}))}));
  SourceNames names = TreeNameAnalyzer{}.analyze(tree);
  EXPECT_EQ(names.required, (NameList{"f", "x"}));
}

TEST(NameAnalysisTest, OutputIsInByteOrder) {
  SourceNames names = TreeNameAnalyzer{}.analyze(module({expr(load("zeta")), expr(load("Alpha")),
                                                         expr(load("\xC3\xA9t\xC3\xA9")), expr(load("_x"))}));
  // Byte order, not case order: 'A' (0x41) comes before '_' (0x5F), which comes before 'z', and
  // été sorts last because its first byte is 0xC3.
  EXPECT_EQ(names.required, (NameList{"Alpha", "_x", "zeta", "\xC3\xA9t\xC3\xA9"}));
}

// Deep trees must not overflow the machine stack: the walk keeps its own stack.
TEST(NameAnalysisTest, DeepTreesDoNotExhaustTheStack) {
  // Deep enough that a walk recursing once per level would be at risk on a typical machine stack.
  constexpr int kDepth = 50'000;
  // One nesting shape: the node kind repeated at every level and the field each level hangs under.
  struct Shape {
    const char* what;
    NodeKind kind;
    Field field;
  };
  static constexpr Shape kShapes[] = {
      {"unary operators", NodeKind::UnaryOp, Field::operand},
      {"lambdas", NodeKind::Lambda, Field::body},
      {"functions", NodeKind::FunctionDef, Field::body},
      {"classes", NodeKind::ClassDef, Field::body},
  };
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.what);
    SyntaxTree tree;
    std::vector<NodeIndex> open;
    open.push_back(tree.open(NodeKind::Module, Field::root));
    NameId f = tree.intern("f");
    for (int i = 0; i < kDepth; ++i) {
      // FunctionDef and ClassDef are statements, so each level carries the name f and nests under
      // body. Expression kinds put the first level under the module's body and every deeper one
      // under the shape's own field, operand or lambda body.
      bool statement = shape.kind == NodeKind::FunctionDef || shape.kind == NodeKind::ClassDef;
      open.push_back(tree.open(shape.kind, i == 0 && !statement ? Field::body : shape.field, ExprContext::Load,
                               statement ? f : kNoName));
    }
    // No level binds "leaf", so at the bottom it must surface as the only requirement.
    tree.leaf(NodeKind::Name, shape.field, ExprContext::Load, tree.intern("leaf"));
    // Nodes are closed innermost first, the reverse of the order they were opened.
    while (!open.empty()) {
      tree.close(open.back());
      open.pop_back();
    }
    SourceNames names = TreeNameAnalyzer{}.analyze(tree);
    EXPECT_EQ(names.required, NameList{"leaf"});
  }
}

TEST(NameAnalysisTest, DeepComprehensionsDoNotExhaustTheStack) {
  constexpr int kDepth = 100'000;
  SyntaxTree tree;
  std::vector<NodeIndex> open;
  open.push_back(tree.open(NodeKind::Module, Field::root));
  // Both names are interned once and reused at every level.
  NameId x = tree.intern("x");
  NameId outer = tree.intern("outer");
  for (int i = 0; i < kDepth; ++i) {
    // [ <next> for x in x ]: every level reads x from the level around it.
    open.push_back(tree.open(NodeKind::ListComp, i == 0 ? Field::body : Field::elt));
    NodeIndex clause = tree.open(NodeKind::Comprehension, Field::generators);
    tree.leaf(NodeKind::Name, Field::target, ExprContext::Store, x);
    // Only the outermost iterable reads "outer". It is evaluated outside every comprehension, so
    // it is the one name that escapes to the requirements.
    tree.leaf(NodeKind::Name, Field::iter, ExprContext::Load, i == 0 ? outer : x);
    tree.close(clause);
  }
  // The innermost element follows its clause here; the walker finds children by field.
  tree.leaf(NodeKind::Name, Field::elt, ExprContext::Load, x);
  while (!open.empty()) {
    tree.close(open.back());
    open.pop_back();
  }
  // Every x resolves to a comprehension target, so only "outer" is required.
  SourceNames names = TreeNameAnalyzer{}.analyze(tree);
  EXPECT_EQ(names.required, NameList{"outer"});
}

}  // namespace
}  // namespace vireo::notebook_analysis
